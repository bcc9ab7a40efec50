#!/usr/bin/env bash
# Loopback throughput of the client's streamed bulk upload and of its whole
# downloads into memory against one nginx (a POST sink answering {}, a static
# file, the same file sent chunked), beside curl, Python's http.client and
# pycurl doing the same transfers. See README.md.
#
#   bench/transfer/run.sh BUILD_DIR [ROUNDS]  set up, time every command once
#                                             per round (default 5 rounds,
#                                             after one warm-up round), tear down
#   bench/transfer/run.sh serve DIR BUILD_DIR
#                                             set up in DIR, leave nginx running
#                                             and print the commands
#   bench/transfer/run.sh stop DIR            stop that nginx
#
# Sizes: UPLOAD_MIB (default 1024) of random bytes for the upload,
# DOWNLOAD_MIB (default 512) for the downloads, which every reader holds in
# memory (curl writes to /dev/null). PYTHON: the interpreter of the Python
# rows (default: the active virtual environment's, else the repository's
# .venv, else python3); pycurl is installed into it when missing, and nginx,
# curl and time with apt-get.
set -euo pipefail

UPLOAD_MIB=${UPLOAD_MIB:-1024}
DOWNLOAD_MIB=${DOWNLOAD_MIB:-512}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

python_path() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"
    elif [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then echo "$VIRTUAL_ENV/bin/python"
    elif [ -x "$ROOT/.venv/bin/python" ]; then echo "$ROOT/.venv/bin/python"
    else command -v python3
    fi
}
PY=$(python_path)

ensure_tools() {
    local missing=()
    command -v nginx >/dev/null || missing+=(nginx-light)
    command -v curl >/dev/null || missing+=(curl)
    [ -x /usr/bin/time ] || missing+=(time)
    if [ ${#missing[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    "$PY" -c 'import pycurl' 2>/dev/null || "$PY" -m pip install -q pycurl
}

# The Python readers: URL on the command line, the body held in memory.
write_readers() {
    local dir=$1
    cat >"$dir/read_httpclient.py" <<'PY'
import http.client, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port)
c.request("GET", u.path, headers={"accept": "*/*", "Authorization": "Bearer bench"})
r = c.getresponse()
body = r.read()
assert r.status == 200, r.status
print(len(body))
PY
    cat >"$dir/read_pycurl.py" <<'PY'
import io, sys, pycurl
buf = io.BytesIO()
c = pycurl.Curl()
c.setopt(pycurl.URL, sys.argv[1])
c.setopt(pycurl.HTTPHEADER, ["accept: */*", "Authorization: Bearer bench"])
c.setopt(pycurl.WRITEDATA, buf)
c.perform()
assert c.getinfo(pycurl.RESPONSE_CODE) == 200
print(len(buf.getvalue()))
PY
    # The download of a dataset entity's file, as a script calls it (the
    # request of the entity-file, artifact and benchmark-report downloads),
    # written to /dev/null.
    cat >"$dir/read_client.py" <<'PY'
import os, sys
sys.path.insert(0, os.path.abspath(sys.argv[1]))
import velta_vox
c = velta_vox.VeltaVoxClient(sys.argv[2], "bench", "pw")
c.connect()
print(c.download_dataset_entity_file(int(sys.argv[3]), "down.bin", "/dev/null"))
PY
}

setup() {
    local dir=$1
    mkdir -p "$dir/www/files" "$dir/tmp"
    [ -f "$dir/up.bin" ] || head -c $((UPLOAD_MIB << 20)) /dev/urandom >"$dir/up.bin"
    [ -f "$dir/www/files/down.bin" ] || head -c $((DOWNLOAD_MIB << 20)) /dev/urandom >"$dir/www/files/down.bin"
    write_readers "$dir"
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    local files=/data-micro-services/v2/datasets/datasetEntities/files
    # /chunked/ serves the files of /files/ with an empty file added after
    # the body, which leaves the length unknown ahead: the same bytes in
    # chunked transfer coding.
    : >"$dir/www/empty"
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        client_max_body_size 0;
        location /upload { default_type application/json; return 200 '{}'; }
        location /files/ { root $dir/www; }
        location /chunked/ { alias $dir/www/files/; addition_types *; add_after_body /empty; }
        location = /empty { internal; root $dir/www; }
        location = /user-micro-services/v2/session/new {
            default_type application/json;
            return 200 '{"userId": 7, "userName": "bench", "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}, "token": "bench"}';
        }
        location = $files/1/down.bin { alias $dir/www/files/down.bin; }
        location = $files/2/down.bin { alias $dir/www/files/down.bin; addition_types *; add_after_body /empty; }
    }
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir" &
    echo $! >"$dir/server.pid"
    echo "http://127.0.0.1:$port" >"$dir/url"
    for _ in $(seq 50); do
        if curl -s -o /dev/null "http://127.0.0.1:$port/files/" 2>/dev/null; then
            # The chunked location really is chunked.
            curl -sS -D - -o /dev/null "http://127.0.0.1:$port/chunked/down.bin" | grep -qi '^transfer-encoding: chunked' ||
                { echo "nginx does not send /chunked/ chunked" >&2; return 1; }
            return 0
        fi
        sleep 0.1
    done
    echo "nginx did not start; see $dir/error.log" >&2
    return 1
}

stop() {
    local dir=$1
    [ -f "$dir/server.pid" ] && kill "$(cat "$dir/server.pid")" 2>/dev/null || true
    rm -f "$dir/server.pid"
}

# The commands, one a line: name<TAB>command. A name's first word is its
# group; each group's last command is the reference of its ratios.
commands() {
    local dir=$1 build=$2 url
    url=$(cat "$dir/url")
    printf 'upload client\t%s\n' "$build/velta_transfer_bench upload $url /upload $dir/up.bin"
    printf 'upload curl\t%s\n' "curl -sS -o /dev/null -H 'accept: application/json' -H 'Authorization: Bearer bench' -H 'X-Idempotency-Key: bench' -H 'Transfer-Encoding: chunked' -F 'sources={}' -F 'file=@$dir/up.bin;type=application/octet-stream' $url/upload"
    local kind path n
    for kind in download chunked; do
        path=/files/down.bin n=1
        [ $kind = chunked ] && path=/chunked/down.bin n=2
        printf '%s client\t%s\n' $kind "$build/velta_transfer_bench download $url $path"
        printf '%s client-python\t%s\n' $kind "$PY $dir/read_client.py $build $url $n"
        printf '%s pycurl\t%s\n' $kind "$PY $dir/read_pycurl.py $url$path"
        printf '%s curl\t%s\n' $kind "curl -sS -o /dev/null -H 'accept: */*' -H 'Authorization: Bearer bench' $url$path"
        printf '%s http.client\t%s\n' $kind "$PY $dir/read_httpclient.py $url$path"
    done
}

# Reads "round<TAB>name<TAB>wall seconds<TAB>peak KiB" lines; prints per command
# the median time, rate and peak RSS, and the median over the rounds of its
# time divided by its group's reference in the same round.
summary() {
    python3 -c "$(
        cat <<'PY'
import statistics, sys
upload_mib, download_mib = int(sys.argv[1]), int(sys.argv[2])
rows = [line.rstrip("\n").split("\t") for line in sys.stdin if line.strip()]
order, times, peaks = [], {}, {}
for rnd, name, sec, kib in rows:
    if name not in times:
        order.append(name)
        times[name], peaks[name] = {}, []
    times[name][rnd] = float(sec)
    peaks[name].append(int(kib))
reference = {}
for name in order:
    reference[name.split()[0]] = name  # the group's last
for name in order:
    group = name.split()[0]
    ref = reference[group]
    t = statistics.median(times[name].values())
    mib = upload_mib if group == "upload" else download_mib
    ratios = [times[name][r] / times[ref][r] for r in times[name] if r in times[ref]]
    ratio = f"{statistics.median(ratios):5.2f}x {ref.split()[1]:<11}" if name != ref else ""
    print(f"{name:<22} median {t:6.3f} s  {mib * 1.048576 / t:7.1f} MB/s  "
          f"peak RSS {statistics.median(peaks[name]) / 1024:5.0f} MiB  {ratio}")
PY
    )" "$UPLOAD_MIB" "$DOWNLOAD_MIB"
}

case "${1:-}" in
serve)
    ensure_tools
    setup "$2"
    commands "$2" "$(cd "$3" && pwd)"
    ;;
stop)
    stop "$2"
    ;;
"" | -h | --help)
    sed -n '2,20p' "$0"
    ;;
*)
    build=$(cd "$1" && pwd)
    rounds=${2:-5}
    ensure_tools
    dir=$(mktemp -d)
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    setup "$dir"
    mapfile -t lines < <(commands "$dir" "$build")
    # Round 0 warms up (page cache, first connections) and is not counted.
    for round in $(seq 0 "$rounds"); do
        for line in "${lines[@]}"; do
            name=${line%%$'\t'*}
            cmd=${line#*$'\t'}
            start=$(date +%s%N)
            if ! /usr/bin/time -f '%M' -o "$dir/time" bash -c "exec $cmd" >/dev/null 2>"$dir/err"; then
                echo "$name failed:" >&2
                cat "$dir/err" >&2
                exit 1
            fi
            end=$(date +%s%N)
            [ "$round" -gt 0 ] && printf '%s\t%s\t%s\t%s\n' "$round" "$name" "$(((end - start) / 1000))e-6" "$(cat "$dir/time")"
        done
    done | summary
    ;;
esac
