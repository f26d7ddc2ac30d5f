-- wrk script for scripts/bench.sh: GETs the URL given to wrk, keep-alive, and reports in the form of
-- bench/upload.lua:
--   BENCH requests=N duration_us=N p99_us=N bad=N errors=N first_bad=
-- bad counts answers with a status of 400 or above; errors counts socket errors and timeouts. There is
-- no response() here: defining one would make wrk copy every body into Lua, and the client's pace would be
-- what is measured. scripts/bench.sh checks the body served with curl instead.

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH requests=%d duration_us=%d p99_us=%d bad=%d errors=%d first_bad=\n",
    summary.requests, summary.duration, latency:percentile(99.0), e.status,
    e.connect + e.read + e.write + e.timeout))
end
