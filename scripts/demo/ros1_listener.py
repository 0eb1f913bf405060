#!/usr/bin/python3
"""The demo's ROS1 subscriber: subscribes to /points, /imu and /odom, prints "ready" once the master
lists all three subscriptions, then one readable line per message it receives."""
import threading

import rosgraph
import rospy
from nav_msgs.msg import Odometry
from sensor_msgs.msg import Imu, PointCloud2

TOPICS = [("/points", PointCloud2), ("/imu", Imu), ("/odom", Odometry)]
NODE = "/nerok_demo_listener"


def vec(v):
    return "(%g, %g, %g)" % (v.x, v.y, v.z)


def describe(topic, m):
    if isinstance(m, PointCloud2):
        return "%s sensor_msgs/PointCloud2 %dx%d point_step %d fields %s, %d data bytes, frame %s" % (
            topic, m.width, m.height, m.point_step, ",".join(f.name for f in m.fields), len(m.data), m.header.frame_id)
    if isinstance(m, Imu):
        return "%s sensor_msgs/Imu angular_velocity %s linear_acceleration %s, frame %s" % (
            topic, vec(m.angular_velocity), vec(m.linear_acceleration), m.header.frame_id)
    p = m.pose.pose
    return "%s nav_msgs/Odometry position %s orientation (%g, %g, %g, %g), frames %s -> %s" % (
        topic, vec(p.position), p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w,
        m.header.frame_id, m.child_frame_id)


def main():
    rospy.init_node(NODE.lstrip("/"), disable_signals=True)
    # rospy calls back on one thread per subscription: lines must not interleave.
    printing = threading.Lock()

    def on_message(m, topic):
        with printing:
            print(describe(topic, m), flush=True)

    subs = [rospy.Subscriber(t, ty, on_message, callback_args=t) for t, ty in TOPICS]
    master = rosgraph.Master(NODE)
    while not rospy.is_shutdown():
        listed = {t for t, nodes in master.getSystemState()[1] if NODE in nodes}
        if all(t in listed for t, _ in TOPICS):
            break
        rospy.sleep(0.05)
    print("ready", flush=True)
    rospy.spin()
    del subs


if __name__ == "__main__":
    main()
