#!/usr/bin/env bash
# How many compile jobs this machine holds: the cores, or fewer where the memory would not hold
# them at 1.5 GB a job (a JUCE module unit takes 1 to 1.5 GB while compiling). The memory is what
# the kernel says is available, or the memory limit of the cgroups this runs in where that is less.
#   tools/jobs.sh          the count from the machine
#   tools/jobs.sh GB       the count with GB gigabytes taken as the memory instead
set -euo pipefail

per_job_kb=$((1536 * 1024))
cores=$(nproc)

# The least of the limits set on this process's group and the groups above it, in kB: cgroup v2
# (memory.max) or v1 (memory.limit_in_bytes, "unlimited" being a number near 2^63).
group_kb() {
    local mount=$1 dir=$2 limit_file=$3 least=
    dir=$mount$dir
    while [ "${#dir}" -ge "${#mount}" ] && [ -d "$dir" ]; do
        local limit
        if [ -r "$dir/$limit_file" ] && limit=$(cat "$dir/$limit_file") && [ "$limit" != max ] \
            && [ "$limit" -lt $((1 << 60)) ]; then
            limit=$((limit / 1024))
            if [ -z "$least" ] || [ "$limit" -lt "$least" ]; then least=$limit; fi
        fi
        [ "$dir" = "$mount" ] && break
        dir=$(dirname "$dir")
    done
    echo "$least"
}

memory_kb() {
    local kb v2 v1 group
    kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    v2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
    v1=$(awk '$3 == "cgroup" && $4 ~ /(^|,)memory(,|$)/ { print $2; exit }' /proc/mounts)
    if [ -n "$v2" ]; then
        group=$(group_kb "$v2" "$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)" memory.max)
        if [ -n "$group" ] && [ "$group" -lt "$kb" ]; then kb=$group; fi
    fi
    if [ -n "$v1" ]; then
        group=$(group_kb "$v1" "$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)" memory.limit_in_bytes)
        if [ -n "$group" ] && [ "$group" -lt "$kb" ]; then kb=$group; fi
    fi
    echo "$kb"
}

if [ -n "${1:-}" ]; then
    kb=$(awk -v gb="$1" 'BEGIN { printf "%d", gb * 1024 * 1024 }')
else
    kb=$(memory_kb)
fi

jobs=$((kb / per_job_kb))
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
