# Pieces the benchmark scripts share (sourced after scripts/common.sh, with WORK set to a scratch folder).

# Throw-away stores on free ports near these (another run on the machine may hold them), as the tests start
# theirs, and the server settings that point at them: bench_stores REDIS PG MONGO S3.
bench_stores() {
  vt_start_throwaway_stores "$WORK" "$@" >/dev/null
  export REDIS_ADDR="$VT_TEST_REDIS_ADDR" POSTGRES_DSN="$VT_TEST_POSTGRES_DSN" MONGO_DSN="${VT_TEST_MONGO_DSN}bench" \
    MINIO_ENDPOINT="$VT_TEST_MINIO_ENDPOINT" MINIO_ACCESS_KEY="$VT_TEST_MINIO_ACCESS_KEY" \
    MINIO_SECRET_KEY="$VT_TEST_MINIO_SECRET_KEY"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A certificate for the access check ($WORK/cert.pem) and, printed, a token signed with its key (RS256),
# valid for an hour.
bench_token() {
  b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -subj /CN=bench -days 1 \
    2>/dev/null
  local now signing_input
  now="$(date +%s)"
  signing_input="$(printf '%s' '{"alg":"RS256","typ":"JWT"}' | b64url).$(printf '{"owner":"org","name":"bench","iat":%d,"exp":%d}' \
    "$now" "$((now + 3600))" | b64url)"
  printf '%s.%s\n' "$signing_input" "$(printf '%s' "$signing_input" | openssl dgst -sha256 -sign "$WORK/key.pem" | b64url)"
}

# One server instance in $WORK on the throw-away stores, with the access check's certificate of
# bench_token ($WORK/cert.pem): sets APP_PORT and SERVER_PID and waits until /readyz answers (up to 30 s).
bench_server() {
  APP_PORT="$(free_port)"
  (cd "$WORK" && APP_ENV=pro APP_PORT="$APP_PORT" XLOG_PORT="$(free_port)" MINIO_BUCKET_NAME=bench \
    XLOG_AES_KEY="$(openssl rand -hex 32)" XLOG_AES_IV="$(openssl rand -hex 16)" \
    CASDOOR_CERTIFICATE="$(cat "$WORK/cert.pem")" \
    exec "$BUILD/src/vorra-toolbox" >"$WORK/server.out" 2>"$WORK/server.err") &
  SERVER_PID=$!
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:$APP_PORT/readyz" >/dev/null && return 0; sleep 0.1; done
  tail -20 "$WORK/server.err"
  return 1
}
