#!/usr/bin/env bash
# Runs a command where the web app's test host names reach the stand-in on the
# default HTTPS port: a private mount and network namespace (its own loopback,
# so parallel tests never share port 443), a private /etc/hosts mapping the
# names to loopback, a certificate authority made here, a server certificate
# for the names, and a throw-away home whose NSS database trusts that
# authority, which is how the web engine learns it. Nothing outside changes.
set -euo pipefail
if [ -z "${MOVRA_IN_WEB_APP_SESSION:-}" ]; then
  export MOVRA_IN_WEB_APP_SESSION=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --net --propagation private -- "$0" "$@"
  fi
  exec unshare --map-root-user --mount --net --propagation private -- "$0" "$@"
fi
ip link set lo up
names=(dev.movra.app movra.app connect.movra.app other.test)
home=$(mktemp -d /tmp/movra-web-XXXXXX)
chmod 700 "$home"
trap 'rm -rf "$home"' EXIT
pki="$home/pki"
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Movra Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
san=$(printf 'DNS:%s,' "${names[@]}")
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${names[0]}" \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "${san%,}" >"$pki/ext.cnf"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
mkdir -p "$home/.pki/nssdb"
certutil -N -d "sql:$home/.pki/nssdb" --empty-password
certutil -A -d "sql:$home/.pki/nssdb" -n "Movra Test CA" -t "C,," -i "$pki/ca.pem"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "${names[*]}" >"$home/hosts"
mount --bind "$home/hosts" /etc/hosts
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export MOVRA_WEB_APP_CERT="$pki/server.pem" MOVRA_WEB_APP_KEY="$pki/server.key"
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
# Under AddressSanitizer: Debian's web engine mismatches new and delete on page
# discard. Its leaks are excused where it allocated them, and only there
# (tests/support/ExitLeakCheck.cpp).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0"
"$@"
