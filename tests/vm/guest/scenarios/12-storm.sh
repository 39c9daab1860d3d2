# description: a storm of markers, re-arms every 50 ms, arming knob writes and readers leaves vormek working; windows longer than disarm_ms are recorded whole
start_state --load disarm_ms=50 trace_enabled=1 trace_user_triggered=1 trace_all_cpus=1 wakeup_timing=1
rm -f /tmp/storm-over
storm=
for marker in 1 2 3; do
  (while [ ! -e /tmp/storm-over ]; do /bin/vm_window 2 >/dev/null; done) &
  storm="$storm $!"
done
for reader in 1 2; do
  (while [ ! -e /tmp/storm-over ]; do cat /proc/latency_trace >/dev/null; done) &
  storm="$storm $!"
done
# The knob writes below go first: at equal priority the storm held the
# function hook's flip, which yields the CPU between patches on arm64, up
# for minutes.
renice -n 19 -p $storm >/dev/null
(
  for i in $(seq 6); do
    echo $((i % 2)) >$knobs/trace_enabled
    sleep 0.1
  done
  # One flip of the function hook while the markers go on.
  set_knobs trace_enabled=1 mcount_enabled=1
  sleep 1
  touch /tmp/storm-over
) &
wait
# With the function hook's knob off, only vormek's last setting patches the
# kernel's text; with it on, each of its writes that found the hooks parked
# put the function hook back (43 s of the storm's 100 on 6.1).
set_knobs mcount_enabled=0
# vormek's window is twice disarm_ms long.
run_case storm /bin/vormek
# A window thirty times disarm_ms long, overwriting so that its end is kept.
start_state --load disarm_ms=50 $armed trace_freerunning=1
window_case long-window 1500
