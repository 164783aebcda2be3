# Sourced by testbed.sh for forward_device.sh, with the test bed up: leaf0
# keeps the user-space port and publishes its local web server, leaf1 gets a
# device port and fetches from it with the kernel's TCP.
publisher=$roots
fetcher=$((roots + 1))
hook_fail() { echo "forward_device: FAIL: $*" >&2; exit 1; }
mkdir -p "${homes[fetcher]}/networks.d"
echo tap >"${homes[fetcher]}/networks.d/$test_nwid.port"
join_test_network "$publisher"
join_test_network "$fetcher"

www=$run_dir/www
mkdir -p "$www"
head -c $((8 << 20)) /dev/urandom >"$www/page"
beside_node "$publisher" timeout -k 5 90 python3 -m http.server 8000 --bind 127.0.0.1 --directory "$www" \
  >"$run_dir/http.log" 2>&1 &
helpers+=("$!")
beside_node "$publisher" timeout -k 5 90 "$cli" "-D${homes[publisher]}" forward "$test_nwid" publish 8081 8000 \
  >"$run_dir/forward.out" 2>&1 &
helpers+=("$!")
for ((n = 0; ; n++)); do
  grep -q '^forward: .* -> ' "$run_dir/forward.out" && break
  ((n < 100)) || hook_fail "the forward did not start: $(cat "$run_dir/forward.out")"
  sleep 0.1
done
url=http://${leaf_v4[$publisher]}:8081/page
for ((n = 0; ; n++)); do
  in_node "$fetcher" curl -sS --max-time 20 -o "$run_dir/fetched" "$url" 2>>"$run_dir/curl.log" && break
  ((n < 50)) || hook_fail "curl over the device: $(tail -3 "$run_dir/curl.log"); $(cat "$run_dir/forward.out")"
  sleep 0.2
done
[[ $(sha256sum <"$run_dir/fetched") == "$(sha256sum <"$www/page")" ]] || hook_fail "the page arrived damaged"
echo "forward_device: curl on ${names[fetcher]}'s device port fetched 8 MiB from ${names[publisher]}'s local server through the forward, digest matches"
