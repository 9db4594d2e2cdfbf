"""The resident size of this process, for the suites that watch it grow."""


def rss_kb():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise RuntimeError('no VmRSS in /proc/self/status')


def sanitizer_loaded():
    """Whether a sanitizer runtime is in this process (its allocator then keeps
    memory of its own)."""
    with open('/proc/self/maps') as maps:
        return any('asan' in line or 'ubsan' in line for line in maps)
