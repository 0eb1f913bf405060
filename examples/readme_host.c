/* host.c: joins the sea as ship NAME and exchanges a 4x4 pose as the coordinator's rules say. */
#include <nk_rat/rat.h>

#include <stdio.h>

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "alice";
  /* Registers with the coordinator; after 10 s without one the library detaches and every
   * exchange returns RAT_OK at once, touching nothing. */
  if (rat_init(name, 10) != RAT_OK) return 1;

  double pose[16]; /* column-major: element (r, c) is pose[c * 4 + r] */
  for (int i = 0; i < 16; ++i) pose[i] = i % 5 == 0 ? 1.0 : 0.0;
  pose[12] = 0.5; /* x of the translation */

  /* Shot to other ships, overwritten by a caught matrix, or neither: the coordinator decides. */
  int32_t status = rat_bacon_f64("pose", pose, 4, 4);
  printf("status %d, translation (%g, %g, %g)\n", (int)status, pose[12], pose[13], pose[14]);

  rat_deinit();
  return status == RAT_OK ? 0 : 1;
}
