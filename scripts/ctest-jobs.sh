# Sourced by the test scripts.
# ctest_jobs <MiB per job>: one test job per processor, and no more than the
# memory available now holds at that much a job (the machine's MemAvailable,
# or what is left under this process's cgroup limit when that is lower).
ctest_jobs() {
  local per_job=$1 cpus available limit cgroup jobs
  cpus=$(nproc)
  available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  cgroup=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)
  if [ -r "$cgroup/memory.max" ] && limit=$(cat "$cgroup/memory.max") && [ "$limit" != max ]; then
    limit=$(( (limit - $(cat "$cgroup/memory.current")) / 1048576 ))
    [ "$limit" -lt "$available" ] && available=$limit
  fi
  jobs=$(( available / per_job ))
  [ "$jobs" -gt "$cpus" ] && jobs=$cpus
  [ "$jobs" -ge 1 ] || jobs=1
  echo "ctest: $jobs jobs ($cpus processors, $available MiB available, $per_job MiB a job)" >&2
  echo "$jobs"
}
