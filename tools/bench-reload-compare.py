# The side-by-side measurement of tools/bench-reload --compare; runs inside
# the test node's private mount namespace (/etc/nginx is the node directory).
import json, os, signal, statistics, subprocess, sys, tempfile, time

from toolslib import free_ports

build, agent = sys.argv[1], sys.argv[2]
runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 7
SITES, CERTS, PORTS = 300, 100, 40
work = tempfile.mkdtemp(prefix="siteagent-bench-compare-")
env = {"PATH": "/etc/nginx/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
nginx_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}  # uncounted, unwrapped

ports = free_ports(PORTS)
# Certificates on half of the ports, plain sites on the other half.
for i in range(1, CERTS + 1):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=s{i}.test",
                    "-keyout", f"/etc/nginx/certs/s{i}.key", "-out", f"/etc/nginx/certs/s{i}.pem"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def site(i, gen):
    cert = i <= CERTS
    port = ports[i % (PORTS // 2)] if cert else ports[PORTS // 2 + i % (PORTS // 2)]
    return {"id": i, "server_names": [f"s{i}-{gen}.test"], "ports": [str(port)],
            "upstreams": ["http://127.0.0.1:9"], "cert_filename": f"s{i}.pem" if cert else "",
            "key_filename": f"s{i}.key" if cert else ""}

def stats(xs):
    return min(xs), statistics.median(xs)

def master_pid():
    return int(open("/etc/nginx/run/nginx.pid").read().strip())

def workers(master):
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            st = open(f"/proc/{d}/stat").read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
            if ppid != master:
                continue
            title = open(f"/proc/{d}/cmdline").read().replace("\0", " ").strip()
        except (OSError, ValueError):
            continue
        if title.startswith("nginx: worker process"):
            out[int(d)] = title.endswith("is shutting down")
    return out

def wait_switch(master, before, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        now = workers(master)
        new = any(w not in before for w in now)
        old_accepting = any(w in before and not draining for w, draining in now.items())
        if new and not old_accepting:
            return
        time.sleep(0.002)
    sys.exit("bench-reload: the master did not switch generations")

def timed(fn):
    t = time.monotonic()
    fn()
    return time.monotonic() - t

def nginx_t():
    subprocess.run(["/usr/sbin/nginx", "-t", "-q"], env=nginx_env, check=True, stderr=subprocess.DEVNULL)

def nginx_s_reload():
    m = master_pid()
    before = workers(m)
    t = timed(lambda: subprocess.run(["/usr/sbin/nginx", "-s", "reload"], env=nginx_env, check=True,
                                     stderr=subprocess.DEVNULL))
    wait_switch(m, before)  # settle before the next run
    return t

def master_reloads():
    """The master's reload timed by the agent's own confirmation code."""
    out = subprocess.run([f"{build}/master-reload", "--runs", str(runs), "--nginx", "/usr/sbin/nginx"],
                         env=nginx_env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return [float(line) for line in out.split()]

procs = []
def start(argv, out, name):
    p = subprocess.Popen(argv, env=env, stdout=out, stderr=open(f"{work}/{name}.err", "w"))
    procs.append(p)
    return p

def agent_run(nginx_test):
    """Full syncs and single changed records, alternating; times in seconds."""
    mgt_port, = free_ports(1)
    script, n = [], 0
    gen = 0
    # A first full sync to start from, not measured.
    script += [{"type": "fullWebsite", "msg": json.dumps([site(i, gen) for i in range(1, SITES + 1)])}, {"wait_answers": 1}]
    n = 1
    kinds = []
    for r in range(runs):
        gen += 1
        script += [{"type": "fullWebsite", "msg": json.dumps([site(i, gen) for i in range(1, SITES + 1)])}]
        n += 1
        script += [{"wait_answers": n}]
        kinds.append("full")
        gen += 1
        script += [{"type": "website", "msg": json.dumps(site(1 + r % SITES, gen))}]
        n += 1
        script += [{"wait_answers": n}]
        kinds.append("single")
    with open(f"{work}/script-{nginx_test}.jsonl", "w") as f:
        for line in script:
            f.write(json.dumps(line) + "\n")
    with open(f"{work}/config-{nginx_test}.yml", "w") as f:
        f.write(f"mgt_addr: 127.0.0.1:{mgt_port}\nnginx_test: {nginx_test}\n")
    mgt = start([f"{build}/mgtsim", "--listen", f"127.0.0.1:{mgt_port}", "--script", f"{work}/script-{nginx_test}.jsonl"],
                subprocess.PIPE, f"mgtsim-{nginx_test}")
    time.sleep(0.3)
    ag = start([agent, "-c", f"{work}/config-{nginx_test}.yml"], subprocess.DEVNULL, f"agent-{nginx_test}")
    times, errs = [], 0
    deadline = time.monotonic() + 600
    while len(times) < n and time.monotonic() < deadline:
        line = mgt.stdout.readline()
        if not line:
            break
        answer = json.loads(line)
        times.append(time.monotonic())
        errs += bool(answer.get("err"))
    if len(times) < n or errs:
        sys.exit(f"bench-reload: {len(times)} of {n} answers, {errs} with err; see {work}")
    ag.send_signal(signal.SIGTERM)
    ag.wait(60)
    mgt.send_signal(signal.SIGTERM)
    mgt.wait(10)
    d = [b - a for a, b in zip(times, times[1:])]
    return ([x for x, k in zip(d, kinds) if k == "full"], [x for x, k in zip(d, kinds) if k == "single"])

try:
    start(["/usr/sbin/nginx", "-g", "daemon off;"], subprocess.DEVNULL, "nginx")
    for _ in range(100):
        if os.path.exists("/etc/nginx/run/nginx.pid") and workers(master_pid()):
            break
        time.sleep(0.05)
    results = {}
    for mode in ("always", "on_refusal"):
        full, single = agent_run(mode)
        results[f"agent: one changed record, nginx_test {mode}"] = single
        results[f"agent: full sync of {SITES}, nginx_test {mode}"] = full
    results["nginx -t"] = [timed(nginx_t) for _ in range(runs)]
    results["nginx -s reload (the command alone)"] = [nginx_s_reload() for _ in range(runs)]
    results["the master's reload (SIGHUP until switched)"] = master_reloads()
    t_min = stats(results["nginx -t"])[0] + stats(results["the master's reload (SIGHUP until switched)"])[0]
    m_min = stats(results["the master's reload (SIGHUP until switched)"])[0]
    print(f"{SITES} sites on {PORTS} ports, {CERTS} with their own certificate; {runs} runs each")
    print(f"| | min s | median s | min / (nginx -t + master) | min / master |")
    print("|---|---|---|---|---|")
    for name, xs in results.items():
        lo, med = stats(xs)
        print(f"| {name} | {lo:.3f} | {med:.3f} | {lo / t_min:.2f} | {lo / m_min:.2f} |")
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
