#!/usr/bin/python3
"""A rospy subscriber for roscpp_node_test: subscribes to the topics given as TOPIC=TYPE arguments,
prints "ready" once the master lists all its subscriptions, then one line per received message:
the topic and every field, scalars in decimal, doubles as the hex of their 8 little-endian bytes,
strings and byte arrays as hex (long byte arrays as length and CRC-32). The first message of each
topic is preceded by a line saying whether the publisher's definition rebuilds its md5sum.
With --delay=SECONDS among the arguments it sleeps that long before each message's line: a slow
subscriber, which leaves the publisher's frames queued. --name=NODE names its node (default
nerok_listener), so that several can run at once."""
import struct
import sys
import threading
import time
import zlib

import genpy.dynamic
import rosgraph
import rospy
from nav_msgs.msg import Odometry
from sensor_msgs.msg import Imu, PointCloud2

TYPES = {"sensor_msgs/PointCloud2": PointCloud2, "sensor_msgs/Imu": Imu, "nav_msgs/Odometry": Odometry}


def d(x):
    return struct.pack("<d", x).hex()


def text(s):
    return s.encode("utf-8").hex()


def blob(b):
    b = bytes(b)
    return b.hex() if len(b) <= 64 else "len:%d:crc:%08x" % (len(b), zlib.crc32(b))


def header(h):
    return ["seq=%d" % h.seq, "secs=%d" % h.stamp.secs, "nsecs=%d" % h.stamp.nsecs, "frame_id=" + text(h.frame_id)]


def xyz(v):
    return [d(v.x), d(v.y), d(v.z)]


def quat(q):
    return [d(q.x), d(q.y), d(q.z), d(q.w)]


def floats(a):
    return [d(x) for x in a]


def describe(m):
    if isinstance(m, PointCloud2):
        out = header(m.header) + ["height=%d" % m.height, "width=%d" % m.width, "fields=%d" % len(m.fields)]
        for f in m.fields:
            out += [text(f.name), str(f.offset), str(f.datatype), str(f.count)]
        out += ["is_bigendian=%d" % m.is_bigendian, "point_step=%d" % m.point_step, "row_step=%d" % m.row_step,
                "data=" + blob(m.data), "is_dense=%d" % m.is_dense]
        return out
    if isinstance(m, Imu):
        return (header(m.header) + quat(m.orientation) + floats(m.orientation_covariance) + xyz(m.angular_velocity) +
                floats(m.angular_velocity_covariance) + xyz(m.linear_acceleration) +
                floats(m.linear_acceleration_covariance))
    return (header(m.header) + ["child=" + text(m.child_frame_id)] + xyz(m.pose.pose.position) +
            quat(m.pose.pose.orientation) + floats(m.pose.covariance) + xyz(m.twist.twist.linear) +
            xyz(m.twist.twist.angular) + floats(m.twist.covariance))


def main():
    delay = 0.0
    name = "nerok_listener"
    pairs = []
    for a in sys.argv[1:]:
        if a.startswith("--delay="):
            delay = float(a[len("--delay="):])
        elif a.startswith("--name="):
            name = a[len("--name="):]
        else:
            pairs.append(a.split("=", 1))
    rospy.init_node(name, disable_signals=True)
    checked = set()
    # rospy calls back on one thread per subscription: one message's lines must not interleave.
    printing = threading.Lock()

    def on_message(msg, topic):
        if delay > 0:
            time.sleep(delay)
        with printing:
            report(msg, topic)

    def report(msg, topic):
        if topic not in checked:
            checked.add(topic)
            conn = msg._connection_header
            try:
                built = genpy.dynamic.generate_dynamic(conn["type"], conn["message_definition"])[conn["type"]]
                verdict = "ok" if built._md5sum == conn["md5sum"] else "md5 " + built._md5sum
            except Exception as e:  # the verdict is the test's to judge
                verdict = "unparsable " + type(e).__name__
            print("definition %s %s" % (topic, verdict), flush=True)
        print(" ".join([topic] + describe(msg)), flush=True)

    subs = [rospy.Subscriber(t, TYPES[ty], on_message, callback_args=t) for t, ty in pairs]
    master = rosgraph.Master("/" + name)
    while not rospy.is_shutdown():
        listed = {t for t, nodes in master.getSystemState()[1] if "/" + name in nodes}
        if all(t in listed for t, _ in pairs):
            break
        rospy.sleep(0.05)
    print("ready", flush=True)
    rospy.spin()
    del subs


if __name__ == "__main__":
    main()
