#!/usr/bin/env bash
# Loopback throughput of the client's streamed bulk upload and whole download
# against nginx (a POST sink answering {} and a static file), beside curl
# doing the same transfers. See README.md.
#
#   bench/transfer/run.sh BUILD_DIR [RUNS]   set up, time every command RUNS
#                                            times (default 5), tear down
#   bench/transfer/run.sh serve DIR BUILD_DIR
#                                            set up in DIR, leave nginx running
#                                            and print the four commands
#   bench/transfer/run.sh stop DIR           stop that nginx
#
# Sizes: UPLOAD_MIB (default 1024) of random bytes for the upload,
# DOWNLOAD_MIB (default 512) for the download, which the client holds in memory.
set -euo pipefail

UPLOAD_MIB=${UPLOAD_MIB:-1024}
DOWNLOAD_MIB=${DOWNLOAD_MIB:-512}

setup() {
    local dir=$1
    mkdir -p "$dir/www/files" "$dir/tmp"
    [ -f "$dir/up.bin" ] || head -c $((UPLOAD_MIB << 20)) /dev/urandom >"$dir/up.bin"
    [ -f "$dir/www/files/down.bin" ] || head -c $((DOWNLOAD_MIB << 20)) /dev/urandom >"$dir/www/files/down.bin"
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
    }
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir" &
    echo $! >"$dir/server.pid"
    echo "http://127.0.0.1:$port" >"$dir/url"
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/files/" 2>/dev/null && return 0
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

# The four commands, one a line: name<TAB>command.
commands() {
    local dir=$1 build=$2 url
    url=$(cat "$dir/url")
    printf 'upload-client\t%s\n' "$build/velta_transfer_bench upload $url /upload $dir/up.bin"
    printf 'upload-curl\t%s\n' "curl -sS -o /dev/null -H 'accept: application/json' -H 'Authorization: Bearer bench' -H 'X-Idempotency-Key: bench' -H 'Transfer-Encoding: chunked' -F 'sources={}' -F 'file=@$dir/up.bin;type=application/octet-stream' $url/upload"
    printf 'download-client\t%s\n' "$build/velta_transfer_bench download $url /files/down.bin"
    printf 'download-curl\t%s\n' "curl -sS -o /dev/null -H 'accept: */*' -H 'Authorization: Bearer bench' $url/files/down.bin"
}

case "${1:-}" in
serve)
    setup "$2"
    commands "$2" "$(cd "$3" && pwd)"
    ;;
stop)
    stop "$2"
    ;;
"" | -h | --help)
    sed -n '2,16p' "$0"
    ;;
*)
    build=$(cd "$1" && pwd)
    runs=${2:-5}
    dir=$(mktemp -d)
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    setup "$dir"
    while IFS=$'\t' read -r name cmd; do
        size=$UPLOAD_MIB
        [[ $name == download-* ]] && size=$DOWNLOAD_MIB
        times=()
        for _ in $(seq "$runs"); do
            /usr/bin/time -f '%e %M' -o "$dir/time" bash -c "exec $cmd" >/dev/null
            times+=("$(cat "$dir/time")")
        done
        printf '%s\n' "${times[@]}" | sort -n | awk -v n="$name" -v mib="$size" '
            { t[NR] = $1; m[NR] = $2 }
            END { med = t[int((NR + 1) / 2)]; printf "%-16s median %6.2f s  %7.1f MB/s  peak RSS %d MiB\n", n, med, mib * 1.048576 / med, m[int((NR + 1) / 2)] / 1024 }'
    done < <(commands "$dir" "$build")
    ;;
esac
