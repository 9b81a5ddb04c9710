# Sourced by the web benchmarks: an emulated camera on a free loopback port,
# started through its framework with the synthetic scene, and the analysis
# loop's frame rates from its log.
#
#   web_camera_start BUILD_DIR NAME   sets work, root, base, user, pass, log
#   web_camera_stop                   stops the framework, removes the folder
#   rates OFFSET                      mean rates of the log lines after OFFSET

user=bench
pass=bench-pass-1
framework=0

web_camera_start() {
  local build=$1 src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  work=$(mktemp -d "/tmp/viru-$2-XXXXXX")
  root="$work/root"
  local port=18080
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  "$src/platform/layout.sh" "$root" "$build" >/dev/null
  VIRU_ROOT="$root" "$root/usr/bin/confclient" setparams - <<<'root.viru.Counter0Name="Bench"'
  VIRU_HTTP_PORT=$port VIRU_CAPTURE=synthetic VIRU_ADMIN_USER=$user VIRU_ADMIN_PASSWORD=$pass \
    "$src/platform/framework/supervise.sh" "$root" --first-admin >"$work/framework.log" 2>&1 &
  framework=$!
  base="http://127.0.0.1:$port/local/viru"
  log="$root/var/log/viru.log"
  # The pages answer 204 until the service has registered them.
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -u "$user:$pass" "$base/api.cgi?status.json")" = 200 ] && break
    sleep 0.3
  done
  sleep 5
}

web_camera_stop() {
  if [ "$framework" -ne 0 ] && kill -0 "$framework" 2>/dev/null; then
    kill -TERM "$framework"
    wait "$framework" 2>/dev/null || true
  fi
  [ -n "${work:-}" ] && rm -rf "$work"
}

# Mean analysed (hmp) and captured fps of the rate lines written since byte $1.
rates() {
  tail -c +"$(($1 + 1))" "$log" | sed -n 's/^fps ([0-9]*): \([0-9.]*\) <- [0-9.]* (\([0-9.]*\), .*/\1 \2/p' |
    awk '{f += $1; h += $2; n++} END {if (n) printf "capture %.2f fps, analysis %.2f fps (%d rate lines)", f/n, h/n, n; else print "no rate lines"}'
}
