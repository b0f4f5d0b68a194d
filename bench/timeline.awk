# What a flow carried, from its "timeline SECONDS BYTES" lines (the bytes
# it had at a moment of the monotonic clock; a line may be indented):
# linear between two samples, nothing before the first, nothing more after
# the last. Used by bench/paths and bench/fairness.
#
#   awk -v what=start -f bench/timeline.awk LOG          the first sample's time
#   awk -v what=rate -v from=T -v to=U -f ... LOG        MB/s from T to U
#   awk -v what=seconds -v from=T -v count=N -f ... LOG  MB in each of the N
#                                                        seconds from T
$1 == "timeline" && NF == 3 {
  n++
  t[n] = $2 + 0
  b[n] = $3 + 0
}

function at(x,    i) {
  if (n == 0 || x <= t[1]) return 0
  if (x >= t[n]) return b[n]
  for (i = 2; i <= n && t[i] < x; i++) {}
  if (t[i] == t[i - 1]) return b[i]
  return b[i - 1] + (b[i] - b[i - 1]) * (x - t[i - 1]) / (t[i] - t[i - 1])
}

END {
  if (n == 0) exit 1
  if (what == "start") {
    printf "%.6f\n", t[1]
  } else if (what == "rate") {
    printf "%.3f\n", (at(to) - at(from)) / 1e6 / (to - from)
  } else if (what == "seconds") {
    for (k = 0; k < count; k++) printf "%s%.2f", (k ? " " : ""), (at(from + k + 1) - at(from + k)) / 1e6
    printf "\n"
  }
}
