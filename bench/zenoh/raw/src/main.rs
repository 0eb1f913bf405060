//! The two roles of the nk_zenoh benchmark written directly on the `zenoh` crate, so that the
//! driver (bench/zenoh/driver.hpp) can set the binding beside Zenoh used from Rust. Keys,
//! configurations, QoS, counts and the line protocol are those of the binding's roles
//! (bench/zenoh/roles.hpp):
//!
//!   nk_zenoh_bench_raw responder PORT                router on tcp/127.0.0.1:PORT; prints "READY",
//!                                                    then runs until killed
//!   nk_zenoh_bench_raw measurer PORT put|rtt SIZE N  peer connected to it; runs one shape and prints
//!                                                    its result line
//!
//! Any failure prints "nk_zenoh_bench_raw: <why>" on stderr and exits with status 1; the driver
//! stops both processes by their pids.

use std::io::Write;
use std::sync::mpsc;
use std::sync::{Arc, Condvar, Mutex};
use std::time::{Duration, Instant};

use zenoh::bytes::ZBytes;
use zenoh::qos::{CongestionControl, Priority, Reliability};
use zenoh::query::Query;
use zenoh::sample::Sample;
use zenoh::{Config, Session, Wait};

const KEY_START: &str = "nk/bench/start";
const KEY_PUT: &str = "nk/bench/put";
const KEY_DONE: &str = "nk/bench/done";
const KEY_RTT: &str = "nk/bench/rtt";

fn die(what: impl std::fmt::Display) -> ! {
    eprintln!("nk_zenoh_bench_raw: {what}");
    std::process::exit(1);
}

fn open(json5: &str) -> Session {
    let config = Config::from_json5(json5).unwrap_or_else(|e| die(format!("config: {e}")));
    zenoh::open(config).wait().unwrap_or_else(|e| die(format!("open: {e}")))
}

fn ready() {
    println!("READY");
    let _ = std::io::stdout().flush();
}

fn wait_until(mut pred: impl FnMut() -> bool, limit: Duration) -> bool {
    let deadline = Instant::now() + limit;
    while !pred() {
        if Instant::now() >= deadline {
            return false;
        }
        std::thread::sleep(Duration::from_millis(5));
    }
    true
}

// ---- Responder ----

#[derive(Default)]
struct Counts {
    expected: u64,
    count: u64,
    bytes: u64,
    report: bool,
}

fn run_responder(port: u16) -> ! {
    let session = open(&format!(
        "{{mode:\"router\",scouting:{{delay:0,multicast:{{enabled:false}},gossip:{{enabled:false}}}},\
         listen:{{endpoints:[\"tcp/127.0.0.1:{port}\"]}}}}"
    ));
    let state = Arc::new((Mutex::new(Counts::default()), Condvar::new()));

    let st = state.clone();
    let _start = session
        .declare_queryable(KEY_START)
        .callback(move |query: Query| {
            let expected = query
                .payload()
                .and_then(|p| p.try_to_string().ok().and_then(|t| t.parse::<u64>().ok()))
                .unwrap_or(0);
            {
                let mut c = st.0.lock().unwrap();
                *c = Counts { expected, ..Counts::default() };
            }
            let _ = query.reply(query.key_expr().clone(), [0u8]).wait();
        })
        .wait()
        .unwrap_or_else(|e| die(format!("start queryable: {e}")));

    let st = state.clone();
    let _sub = session
        .declare_subscriber(KEY_PUT)
        .callback(move |sample: Sample| {
            let mut c = st.0.lock().unwrap();
            c.count += 1;
            c.bytes += sample.payload().len() as u64;
            if c.count == c.expected {
                c.report = true;
                st.1.notify_all();
            }
        })
        .wait()
        .unwrap_or_else(|e| die(format!("put subscriber: {e}")));

    let _rtt = session
        .declare_queryable(KEY_RTT)
        .callback(|query: Query| {
            let _ = query.reply(query.key_expr().clone(), [0u8]).wait();
        })
        .wait()
        .unwrap_or_else(|e| die(format!("round-trip queryable: {e}")));

    let done = session
        .declare_publisher(KEY_DONE)
        .reliability(Reliability::Reliable)
        .congestion_control(CongestionControl::Block)
        .priority(Priority::RealTime)
        .express(true)
        .wait()
        .unwrap_or_else(|e| die(format!("done publisher: {e}")));
    ready();
    loop {
        let bytes = {
            let mut c = state.1.wait_while(state.0.lock().unwrap(), |c| !c.report).unwrap();
            c.report = false;
            c.bytes
        };
        // From this thread: a put with congestion control Block may wait, a callback must not.
        if let Err(e) = done.put(bytes.to_string()).wait() {
            die(format!("done: {e}"));
        }
    }
}

// ---- Measurer ----

enum Shape {
    Put,
    Rtt,
}

fn run_measurer(port: u16, shape: Shape, size: usize, n: u64) {
    let session = open(&format!(
        "{{mode:\"peer\",scouting:{{delay:0,multicast:{{enabled:false}},gossip:{{enabled:false}}}},\
         listen:{{endpoints:[]}},connect:{{endpoints:[\"tcp/127.0.0.1:{port}\"]}}}}"
    ));
    let (done_tx, done_rx) = mpsc::channel::<u64>();
    let _done = session
        .declare_subscriber(KEY_DONE)
        .callback(move |sample: Sample| {
            let bytes = sample.payload().try_to_string().ok().and_then(|t| t.parse::<u64>().ok());
            let _ = done_tx.send(bytes.unwrap_or(u64::MAX));
        })
        .wait()
        .unwrap_or_else(|e| die(format!("done subscriber: {e}")));
    let publisher = session
        .declare_publisher(KEY_PUT)
        .reliability(Reliability::Reliable)
        .congestion_control(CongestionControl::Block)
        .wait()
        .unwrap_or_else(|e| die(format!("publisher: {e}")));
    let querier = session.declare_querier(KEY_RTT).wait().unwrap_or_else(|e| die(format!("querier: {e}")));
    let matched = wait_until(
        || publisher.matching_status().wait().map(|m| m.matching()).unwrap_or(false),
        Duration::from_secs(10),
    ) && wait_until(
        || querier.matching_status().wait().map(|m| m.matching()).unwrap_or(false),
        Duration::from_secs(10),
    );
    drop(querier);
    if !matched {
        die("the responder's declarations never arrived");
    }
    let result = match shape {
        Shape::Put => measure_put(&session, &publisher, &done_rx, size, n),
        Shape::Rtt => measure_rtt(&session, size, n),
    };
    println!("{result}");
    let _ = std::io::stdout().flush();
}

/// Sends one query and waits until it is complete; returns the time from the get to the first
/// ordinary reply, or None when there was none.
fn query(session: &Session, key: &str, payload: ZBytes) -> Option<Duration> {
    // The first reply's time is taken in the callback, the completion is the callback's drop: the
    // binding's roles measure the same two points.
    struct OnDone(mpsc::Sender<()>);
    impl Drop for OnDone {
        fn drop(&mut self) {
            let _ = self.0.send(());
        }
    }
    let first: Arc<Mutex<Option<Instant>>> = Arc::new(Mutex::new(None));
    let (tx, rx) = mpsc::channel();
    let on_done = OnDone(tx);
    let seen = first.clone();
    let t0 = Instant::now();
    session
        .get(key)
        .payload(payload)
        .timeout(Duration::from_secs(30))
        .callback(move |reply| {
            let _keep = &on_done;
            let mut seen = seen.lock().unwrap();
            if seen.is_none() && reply.result().is_ok() {
                *seen = Some(Instant::now());
            }
        })
        .wait()
        .unwrap_or_else(|e| die(format!("get: {e}")));
    let _ = rx.recv();
    let t = *first.lock().unwrap();
    t.map(|t| t - t0)
}

fn measure_put(
    session: &Session,
    publisher: &zenoh::pubsub::Publisher<'_>,
    done: &mpsc::Receiver<u64>,
    size: usize,
    count: u64,
) -> String {
    // Tells the responder how many puts to expect; its reply says it has reset its counters.
    if query(session, KEY_START, ZBytes::from(count.to_string())).is_none() {
        die("the responder did not acknowledge the start");
    }
    // One buffer shared by every put, as Zenoh's own throughput example does.
    let payload = ZBytes::from(vec![0xa5u8; size]);
    let t0 = Instant::now();
    for _ in 0..count {
        if let Err(e) = publisher.put(payload.clone()).wait() {
            die(format!("put: {e}"));
        }
    }
    let received = done
        .recv_timeout(Duration::from_secs(120))
        .unwrap_or_else(|_| die("the responder never reported the puts"));
    let seconds = t0.elapsed().as_secs_f64();
    if received != size as u64 * count {
        die(format!("the responder received {received} bytes, not {}", size as u64 * count));
    }
    format!("put {size} {count} {seconds:.6}")
}

fn measure_rtt(session: &Session, size: usize, rounds: u64) -> String {
    let payload = ZBytes::from(vec![0x5au8; size]);
    let mut us = Vec::with_capacity(rounds as usize);
    for i in 0..=rounds {
        // The first round warms up and is not counted.
        let t = query(session, KEY_RTT, payload.clone()).unwrap_or_else(|| die("a query got no ordinary reply"));
        if i > 0 {
            us.push(t.as_secs_f64() * 1e6);
        }
    }
    us.sort_by(|a, b| a.total_cmp(b));
    let pct = |p: f64| us[((p * us.len() as f64) as usize).min(us.len() - 1)];
    let mean = us.iter().sum::<f64>() / us.len() as f64;
    format!("rtt {size} {rounds} {:.1} {:.1} {:.1} {:.1} {:.1}", us[0], pct(0.5), pct(0.9), pct(0.99), mean)
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let args: Vec<&str> = args.iter().map(String::as_str).collect();
    let port = args.get(1).and_then(|p| p.parse::<u16>().ok()).filter(|p| *p != 0);
    let size = args.get(3).and_then(|s| s.parse::<usize>().ok());
    let n = args.get(4).and_then(|n| n.parse::<u64>().ok()).filter(|n| *n != 0);
    match (args.as_slice(), port, size, n) {
        (["responder", _], Some(port), _, _) => run_responder(port),
        (["measurer", _, "put", _, _], Some(port), Some(size), Some(n)) => run_measurer(port, Shape::Put, size, n),
        (["measurer", _, "rtt", _, _], Some(port), Some(size), Some(n)) => run_measurer(port, Shape::Rtt, size, n),
        _ => {
            eprintln!("usage: nk_zenoh_bench_raw responder PORT | measurer PORT put|rtt SIZE N");
            std::process::exit(2);
        }
    }
}
