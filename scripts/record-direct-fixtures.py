#!/usr/bin/env python3
"""Records, at one moment, the kernel files the direct collector readers take
and the tool outputs the command source parses, for the collector tests.

    scripts/record-direct-fixtures.py OUTDIR [--only block-devices|services]

OUTDIR/tree is a fixture tree (proc/, sys/, etc/, var/run/utmp) and
OUTDIR/commands the tool outputs. --only records one group alone: the block
devices (sysfs, mounts, swaps, udev's database and lsblk's listings) or the
SysV services (/etc/init.d, the pid files and `service --status-all`). Each group is read again until the files
did not change while its tools ran. Starts two loopback listeners and three
sleeping processes of its own (ended before it exits); reads, never writes,
anything outside OUTDIR. Run as root (one sleeper is niced down).
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time

out = sys.argv[1]
only = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--only" else None
tree = os.path.join(out, "tree")
cmds = os.path.join(out, "commands")
os.makedirs(tree, exist_ok=True)
os.makedirs(cmds, exist_ok=True)
env = dict(os.environ, LC_ALL="C", TZ="UTC")


def run(*args):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env).stdout


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def put(rel, data):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def save(name, data):
    with open(os.path.join(cmds, name), "wb") as f:
        f.write(data)


def stable(files, tools, tries=500, same=lambda a, b: a == b):
    for _ in range(tries):
        before = [read(p) for p in files]
        outputs = [run(*t) for t in tools]
        after = [read(p) for p in files]
        if same(before, after):
            return before, outputs
    raise SystemExit("files kept changing: %s" % files)


# The sysfs attributes the block-device reader takes, per device folder.
BLOCK_ATTRIBUTES = ("dev", "size", "hidden", "queue/logical_block_size", "device/state", "device/serial",
                    "device/model", "device/vendor", "device/type", "dm/name", "dm/uuid", "dm/suspended",
                    "md/level", "loop/backing_file")


def sys_block_files():
    """Every file the reader takes, and the holders/slaves links as names."""
    files, links = [], []
    for name in os.listdir("/sys/block"):
        base = "/sys/block/" + name
        folders = [base] + [base + "/" + e for e in os.listdir(base)
                            if e.startswith(name) and os.path.exists(base + "/" + e + "/dev")]
        for folder in folders:
            files += [folder + "/" + a for a in BLOCK_ATTRIBUTES if os.path.isfile(folder + "/" + a)]
            for kind in ("holders", "slaves"):
                if os.path.isdir(folder + "/" + kind):
                    links += [folder + "/" + kind + "/" + e for e in os.listdir(folder + "/" + kind)]
    udev = ["/run/udev/data/" + e for e in (os.listdir("/run/udev/data") if os.path.isdir("/run/udev/data") else [])
            if e.startswith("b")]
    return files + udev + ["/proc/swaps"], links


def record_block_devices():
    """The shared listing, the runs it stands in for, and what the direct reader reads."""
    files, links = sys_block_files()
    data, outputs = stable(files, [["lsblk", "-nb", "-P", "-o",
                                    "type,kname,pkname,size,log-sec,state,serial,mountpoint,fstype,model,vendor"]])
    for path, content in zip(files, data):
        if content is not None:
            put(path[1:], content)
    for link in links:
        os.makedirs(os.path.join(tree, os.path.dirname(link[1:])), exist_ok=True)
        put(link[1:], b"")
    for dev in [d for d in os.listdir("/dev/mapper")] if os.path.isdir("/dev/mapper") else []:
        put("dev/mapper/" + dev, b"")
    shared = outputs[0]
    save("lsblk_shared.txt", shared)
    save("lsblk_disks.txt", run("lsblk", "-nbpd", "-P", "-o", "type,kname,size,log-sec,state,serial"))
    save("lsblk_volumes.txt", run("lsblk", "-nb", "-P", "-o", "type,kname,size,log-sec,mountpoint,fstype"))
    save("lsblk_cdrom.txt", run("lsblk", "-nbpd", "-P", "-o", "type,kname,size,serial,log-sec,state"))
    for line in run("lsblk", "-nbpd", "-o", "kname").decode().split():
        name = os.path.basename(line)
        save("lsblk_%s_model.txt" % name, run("lsblk", line, "-npd", "-o", "model"))
        save("lsblk_%s_vendor.txt" % name, run("lsblk", line, "-npd", "-o", "vendor"))
        save("lsblk_%s_type.txt" % name, run("lsblk", line, "-no", "type"))
    return shared


def record_services():
    """The init scripts, the pid files they may name and `service --status-all`."""
    scripts = sorted(os.listdir("/etc/init.d")) if os.path.isdir("/etc/init.d") else []
    pids = [os.path.join(d, e) for d in ("/run", "/run/dbus") if os.path.isdir(d)
            for e in os.listdir(d) if e.endswith(".pid") or e == "pid"]
    files = ["/etc/init.d/" + e for e in scripts] + pids
    data, (status,) = stable(files, [["service", "--status-all"]])
    for path, content in zip(files, data):
        if content is None:
            continue
        put(path[1:], content)
        os.chmod(os.path.join(tree, path[1:]), os.stat(path).st_mode & 0o777)
    save("service_status_all.txt", status)


if only == "services":
    record_services()
    print("recorded the services into", out)
    sys.exit(0)

if only == "block-devices":
    # Mounts of the machine's own tooling under /mnt are none of the tests' business.
    put("proc/self/mountinfo", b"".join(l for l in read("/proc/self/mountinfo").splitlines(True) if b" /mnt/" not in l))
    record_block_devices()
    print("recorded the block devices into", out)
    sys.exit(0)


FREE_FIELDS = (b"MemTotal:", b"MemFree:", b"MemAvailable:", b"Buffers:", b"Cached:", b"SReclaimable:", b"Shmem:",
               b"SwapTotal:", b"SwapFree:")


def free_fields(texts):
    return [[l for l in t.split(b"\n") if l.startswith(FREE_FIELDS)] for t in texts]


# Memory: /proc/meminfo and free -b (a busy machine changes the other lines all the time).
(meminfo,), (free,) = stable(["/proc/meminfo"], [["free", "-b"]], tries=20000,
                             same=lambda a, b: free_fields(a) == free_fields(b))
put("proc/meminfo", meminfo)
save("free_b.txt", free)

# Accounts: /etc/passwd and awk.
(passwd,), (awk,) = stable(["/etc/passwd"], [["awk", "-F:", "{ print $1}", "/etc/passwd"]])
put("etc/passwd", passwd)
save("awk_passwd.txt", awk)

# Routes and interfaces.
nets = sorted(os.listdir("/sys/class/net"))
files = ["/proc/net/route"] + ["/sys/class/net/%s/%s" % (n, f) for n in nets for f in ("flags", "mtu")]
data, (route, netstat_i) = stable(files, [["netstat", "-rn"], ["netstat", "-i"]])
for path, content in zip(files, data):
    put(path[1:], content)
save("netstat_rn.txt", route)
save("netstat_i.txt", netstat_i)

# Processes: our own sleepers (a title with blanks, one niced up with a long
# name, one niced down).
shutil.copy("/bin/sleep", os.path.join(out, "longsleepername"))
sleepers = [subprocess.Popen(["bash", "-c", "exec -a \"sshd: ann@pts/0\" sleep 1000"]),
            subprocess.Popen(["nice", "-n", "5", os.path.join(out, "longsleepername"), "1000"]),
            subprocess.Popen(["nice", "-n", "-5", "sleep", "1000"])]
# Listeners: IPv4 and IPv6 loopback, in a process of a long name.
listener_src = ("import socket,time\n"
                "a=socket.socket();a.bind(('127.0.0.1',0));a.listen()\n"
                "b=socket.socket(socket.AF_INET6);b.bind(('::1',0));b.listen()\n"
                "time.sleep(1000)\n")
shutil.copy(sys.executable, os.path.join(out, "portlistenerd"))
listener = subprocess.Popen([os.path.join(out, "portlistenerd"), "-c", listener_src])
time.sleep(1.0)
pids = [p.pid for p in sleepers] + [listener.pid]
files = ["/proc/%d/%s" % (pid, f) for pid in pids for f in ("stat", "status", "statm", "cmdline")]
pidlist = ",".join(str(p) for p in pids)
data, (ps, top) = stable(files, [["ps", "-o", "pid,nlwp,%cpu,%mem,rss,user,ni,args", "--no-header", "-p", pidlist],
                                 ["top", "-b", "-n1", "-oPID", "-p", pidlist]])
for path, content in zip(files, data):
    # status: the lines the readers take are kept whole; the rest as recorded
    put(path[1:], content)
put("proc/uptime", read("/proc/uptime"))
save("ps_running.txt", ps)
save("top_pid.txt", top)

# Listening sockets: /proc/net/tcp{,6}, the listener's descriptors, lsof.
for _ in range(100):
    tcp, tcp6 = read("/proc/net/tcp"), read("/proc/net/tcp6")
    lsof = run("lsof", "-i", "-n", "-P", "-a", "-p", str(listener.pid))
    if (tcp, tcp6) == (read("/proc/net/tcp"), read("/proc/net/tcp6")):
        break
put("proc/net/tcp", tcp)
put("proc/net/tcp6", tcp6)
fd_dir = "/proc/%d/fd" % listener.pid
for fd in os.listdir(fd_dir):
    link = os.path.join(tree, fd_dir[1:], fd)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.symlink(os.readlink(os.path.join(fd_dir, fd)), link)
save("lsof_i.txt", lsof)

# Logged-on users: a utmpx file of our own making (glibc x86-64 layout) and
# who -s over it. The pids are the sleepers', so the tree has them.
def utmpx(kind, pid, line, ident, user, host, sec):
    return struct.pack("<hxxi32s4s32s256shhiii4i20x", kind, pid, line.encode(), ident.encode(), user.encode(),
                       host.encode(), 0, 0, 0, sec, 0, 0, 0, 0, 0)

records = [utmpx(2, 0, "~", "~~", "reboot", "6.1.0", 1709618400),             # BOOT_TIME
           utmpx(7, sleepers[0].pid, "pts/0", "ts/0", "ann", "10.0.0.1", 1709618400),  # USER_PROCESS
           utmpx(7, sleepers[1].pid, "tty1", "tty1", "bob", "", 1709622000),
           utmpx(6, sleepers[0].pid, "tty2", "tty2", "LOGIN", "", 1709622000),   # LOGIN_PROCESS
           utmpx(8, 0, "pts/3", "ts/3", "", "", 1709625600)]                    # DEAD_PROCESS
put("var/run/utmp", b"".join(records))
save("who_s.txt", run("who", "-s", os.path.join(tree, "var/run/utmp")))

# Block devices and SysV services.
shared = record_block_devices()
record_services()

# Volume fill: statvfs of the mount points lsblk names, and df -lkT.
mounts = sorted({l.split('MOUNTPOINT="')[1].split('"')[0] for l in shared.decode().splitlines()
                 if 'MOUNTPOINT="' in l and 'MOUNTPOINT=""' not in l})
# Mounts of the machine's own tooling under /mnt are none of the tests' business.
local = lambda text: b"".join(l for l in text.splitlines(True) if b" /mnt/" not in l)
put("proc/self/mountinfo", local(read("/proc/self/mountinfo")))
for _ in range(200):
    first = [os.statvfs(m) for m in mounts]
    df = run("df", "-lkT")
    if first == [os.statvfs(m) for m in mounts]:
        break
save("df_lkT.txt", local(df))
save("statvfs.txt", "".join("%s %d %d %d %d\n" % (m, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail)
                            for m, s in zip(mounts, first)).encode())

for p in sleepers + [listener]:
    p.kill()
    p.wait()
for name in ("longsleepername", "portlistenerd"):
    os.remove(os.path.join(out, name))
print("recorded into", out)
