// Wind files: a file read once and unchanged since is not read again, and a changed one is.
#include "wind_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace nk_examples::coordinator {
namespace {

// Dates the file's last change `seconds` back, as a recorded file that has lain untouched.
void age(const std::string& path, int seconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{.tv_sec = now.tv_sec - seconds, .tv_nsec = 0},
                             {.tv_sec = now.tv_sec - seconds, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

const nk::SharedBytes& cloud_bytes(const std::vector<nk_net::BagMsg>& messages) {
  return std::get<ros2_types::sensor_msgs::PointCloud2>(messages.at(0).data.value).data;
}

TEST(WindFile, AKeptFileIsNotReadAgainUntilItChanges) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("nk_wind_file_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "batch.wind").string();
  auto sample = sample_wind();
  ASSERT_TRUE(write_wind_file(path, sample).ok());

  // Just written: read anew each time (file times are too coarse to tell a rewrite).
  auto fresh1 = read_wind_file_kept(path), fresh2 = read_wind_file_kept(path);
  ASSERT_TRUE(fresh1.ok() && fresh2.ok());
  EXPECT_EQ(*fresh1, sample);
  EXPECT_FALSE(cloud_bytes(*fresh1).shares_with(cloud_bytes(*fresh2)));

  age(path, 10);
  auto kept1 = read_wind_file_kept(path), kept2 = read_wind_file_kept(path);
  ASSERT_TRUE(kept1.ok() && kept2.ok());
  EXPECT_EQ(*kept2, sample);
  EXPECT_TRUE(cloud_bytes(*kept1).shares_with(cloud_bytes(*kept2)));

  // A batch of the kept file's messages is sent as the file's own bytes; any other is archived anew.
  const auto batch = [](const std::vector<nk_net::BagMsg>& messages) {
    nk_sea::net::PacketKind::Wind wind;
    for (const auto& m : messages) wind.items.push_back({.msg = m, .label = std::nullopt});
    return nk_sea::net::Packet::of(std::move(wind));
  };
  const auto archive = kept_wind_archive(batch(*kept1));
  ASSERT_NE(archive, nullptr);
  auto decoded = nk_sea::net::decode_packet(archive->bytes());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, batch(sample));
  auto other = *kept1;
  other[0].topic = "/other";
  EXPECT_EQ(kept_wind_archive(batch(other)), nullptr);
  auto labelled = batch(*kept1);
  labelled.kind.get_if<nk_sea::net::PacketKind::Wind>()->items[0].label = "label";
  EXPECT_EQ(kept_wind_archive(labelled), nullptr);

  // Rewritten with other messages, then aged again: the new content, not the kept one.
  sample.erase(sample.begin() + 1);
  ASSERT_TRUE(write_wind_file(path, sample).ok());
  age(path, 5);
  auto changed = read_wind_file_kept(path);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, sample);

  std::filesystem::remove(path);
  EXPECT_FALSE(read_wind_file_kept(path).ok());  // gone: an error, not the kept messages
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nk_examples::coordinator
