#!/usr/bin/env bash
# Makes the throw-away PKI of the local key server and the station's matching
# ulvo-config.toml, with the openssl command line. For tests and demos only.
#
#   make-pki.sh DIR [--host HOST] [--port N] [--passphrase-env VAR] [--rsa4096]
#                   [--seed-prefix HEX] [--realm NAME] [--client-id ID]
#
# Writes into DIR:
#   ca.pem ca.key                 the test CA (issues the server and client certificates)
#   server.pem server.key         server certificate for localhost, 127.0.0.1 and ::1
#   client.pem client.key         the station's certificate; its key is an encrypted PKCS#8
#                                 PEM (PBES2, PBKDF2-HMAC-SHA256, AES-256-CBC)
#   other-ca.pem other-ca.key     an unrelated CA, with other-server.pem/.key (localhost) and
#   other-client.pem/.key         other-client.pem/.key, for the "refused" cases
#   signing.key signing-pub.pem   RSA-2048 container signing key and its public key
#                                 (SubjectPublicKeyInfo PEM); --rsa4096 adds signing-4096.*
#   fob-root.pem fob-ica.pem fob-ica.key   the fob chain device certificates are issued from
#   ulvo-config.toml              the station's key server settings for this server
#
# The passphrase of client.key comes from the variable named by --passphrase-env, else from
# VX_PKI_PASSPHRASE, else it is "vx-test-passphrase". It is never printed.
#
# Running it again keeps every key and certificate that is still good (present, matching
# its key, issued by its CA, valid for another day, client key opening with the passphrase)
# and remakes only what is not; ulvo-config.toml is always rewritten from the arguments.
set -euo pipefail

usage() { sed -n '5,6p' "$0" | sed 's/^# \{0,3\}//'; exit 2; }

[ $# -ge 1 ] || usage
dir=$1
shift
host=127.0.0.1
port=8443
passphrase_env=""
rsa4096=0
# ASCII "vx-test-seed-pfx", the key server's default.
seed_prefix=76782d746573742d736565642d706678
realm=vx-test
client_id=vx-station
while [ $# -gt 0 ]; do
  case $1 in
    --host) host=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --passphrase-env) passphrase_env=$2; shift 2 ;;
    --rsa4096) rsa4096=1; shift ;;
    --seed-prefix) seed_prefix=$2; shift 2 ;;
    --realm) realm=$2; shift 2 ;;
    --client-id) client_id=$2; shift 2 ;;
    *) echo "make-pki.sh: unknown option $1" >&2; usage ;;
  esac
done
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -le 65535 ] || { echo "make-pki.sh: bad port $port" >&2; exit 2; }
[[ $seed_prefix =~ ^[0-9a-fA-F]{32}$ ]] || { echo "make-pki.sh: --seed-prefix needs 32 hex digits" >&2; exit 2; }

if [ -n "$passphrase_env" ]; then
  [ -n "${!passphrase_env:-}" ] || { echo "make-pki.sh: $passphrase_env is empty or unset" >&2; exit 2; }
  export VX_PKI_PASS="${!passphrase_env}"
else
  export VX_PKI_PASS="${VX_PKI_PASSPHRASE:-vx-test-passphrase}"
fi

command -v openssl >/dev/null || { echo "make-pki.sh: openssl not found" >&2; exit 1; }
umask 077
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
work=$(mktemp -d "$dir/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

days_ca=3650
days_leaf=825

# --- checks -----------------------------------------------------------------------------

key_ok() {  # key file [passphrase needed]
  [ -s "$1" ] || return 1
  if [ "${2:-}" = encrypted ]; then
    grep -q -- '-----BEGIN ENCRYPTED PRIVATE KEY-----' "$1" &&
      openssl pkey -in "$1" -passin env:VX_PKI_PASS -noout 2>/dev/null
  else
    openssl pkey -in "$1" -noout 2>/dev/null
  fi
}

cert_ok() {  # cert key ca_cert [passin]
  local cert=$1 key=$2 ca=$3 passin=${4:-}
  [ -s "$cert" ] || return 1
  openssl x509 -in "$cert" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  local cert_pub key_pub
  cert_pub=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || return 1
  if [ -n "$passin" ]; then
    key_pub=$(openssl pkey -in "$key" -passin env:VX_PKI_PASS -pubout 2>/dev/null) || return 1
  else
    key_pub=$(openssl pkey -in "$key" -pubout 2>/dev/null) || return 1
  fi
  [ "$cert_pub" = "$key_pub" ] || return 1
  openssl verify -CAfile "$ca" "$cert" >/dev/null 2>&1
}

serial() { echo "0x$(openssl rand -hex 16 | sed 's/^./4/')"; }

# --- makers -----------------------------------------------------------------------------

new_ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

new_ca() {  # name subject [pathlen]
  local name=$1 subject=$2 constraints="critical,CA:TRUE${3:+,pathlen:$3}"
  key_ok "$dir/$name.key" || new_ec_key "$dir/$name.key"
  if ! cert_ok "$dir/$name.pem" "$dir/$name.key" "$dir/$name.pem"; then
    openssl req -x509 -new -key "$dir/$name.key" -sha256 -days $days_ca -subj "$subject" \
      -set_serial "$(serial)" \
      -addext "basicConstraints=$constraints" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "subjectKeyIdentifier=hash" -out "$dir/$name.pem"
    chmod 644 "$dir/$name.pem"
    echo "make-pki.sh: made $name.pem"
    return 0
  fi
  return 1
}

issue() {  # name ca subject extensions [key form: plain|encrypted] [issuer-changed]
  local name=$1 ca=$2 subject=$3 extensions=$4 form=${5:-plain} force=${6:-0}
  local key="$dir/$name.key" keyfile
  if ! key_ok "$key" "$form"; then
    if [ "$form" = encrypted ]; then
      new_ec_key "$work/$name.plain"
      openssl pkcs8 -topk8 -in "$work/$name.plain" -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 100000 \
        -passout env:VX_PKI_PASS -out "$key"
    else
      new_ec_key "$key"
    fi
    force=1
  fi
  if [ "$force" = 1 ] || ! cert_ok "$dir/$name.pem" "$key" "$dir/$ca.pem" "$([ "$form" = encrypted ] && echo yes)"; then
    keyfile=$key
    if [ "$form" = encrypted ]; then
      keyfile="$work/$name.plain"
      [ -s "$keyfile" ] || openssl pkey -in "$key" -passin env:VX_PKI_PASS -out "$keyfile"
    fi
    printf '%s\n' "$extensions" > "$work/$name.ext"
    openssl req -new -key "$keyfile" -subj "$subject" -out "$work/$name.csr"
    openssl x509 -req -in "$work/$name.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" -sha256 \
      -days $days_leaf -set_serial "$(serial)" -extfile "$work/$name.ext" -out "$dir/$name.pem" 2>/dev/null
    chmod 644 "$dir/$name.pem"
    echo "make-pki.sh: made $name.pem"
  fi
}

new_rsa() {  # name bits
  local name=$1 bits=$2
  if ! key_ok "$dir/$name.key" || [ "$(openssl pkey -in "$dir/$name.key" -noout -text 2>/dev/null |
        sed -n 's/.*Private-Key: (\([0-9]*\) bit.*/\1/p')" != "$bits" ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$bits" -out "$dir/$name.key" 2>/dev/null
    echo "make-pki.sh: made $name.key (RSA-$bits)"
  fi
  openssl pkey -in "$dir/$name.key" -pubout -out "$work/$name-pub.pem"
  if ! cmp -s "$work/$name-pub.pem" "$dir/$name-pub.pem"; then
    mv "$work/$name-pub.pem" "$dir/$name-pub.pem"
    chmod 644 "$dir/$name-pub.pem"
  fi
}

leaf_ext() {  # extendedKeyUsage [subjectAltName]
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
  printf 'extendedKeyUsage=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' "$1"
  [ -z "${2:-}" ] || printf 'subjectAltName=%s\n' "$2"
}

san="DNS:localhost,IP:127.0.0.1,IP:::1"
if [[ $host =~ ^[0-9.]+$ ]]; then
  [ "$host" = 127.0.0.1 ] || san="$san,IP:$host"
elif [ "$host" != localhost ]; then
  san="$san,DNS:$host"
fi

# --- the test CA and its leaves ---------------------------------------------------------

ca_new=0; new_ca ca "/O=VX test/CN=VX test TLS CA" && ca_new=1
issue server ca "/O=VX test/CN=localhost" "$(leaf_ext serverAuth "$san")" plain $ca_new
issue client ca "/O=VX test/CN=vx-station TPS-01" "$(leaf_ext clientAuth)" encrypted $ca_new

other_new=0; new_ca other-ca "/O=VX unrelated/CN=VX unrelated TLS CA" && other_new=1
issue other-server other-ca "/O=VX unrelated/CN=localhost" "$(leaf_ext serverAuth "$san")" plain $other_new
issue other-client other-ca "/O=VX unrelated/CN=vx-station TPS-99" "$(leaf_ext clientAuth)" plain $other_new

# --- container signing and the fob chain ------------------------------------------------

new_rsa signing 2048
[ $rsa4096 = 0 ] || new_rsa signing-4096 4096

root_new=0; new_ca fob-root "/O=VX test fob PKI/CN=VX test CMS root" && root_new=1
if ! key_ok "$dir/fob-ica.key" || [ $root_new = 1 ] ||
    ! cert_ok "$dir/fob-ica.pem" "$dir/fob-ica.key" "$dir/fob-root.pem"; then
  key_ok "$dir/fob-ica.key" || new_ec_key "$dir/fob-ica.key"
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' \
    > "$work/fob-ica.ext"
  openssl req -new -key "$dir/fob-ica.key" -subj "/O=VX test fob PKI/CN=VX test fob ICA" -out "$work/fob-ica.csr"
  openssl x509 -req -in "$work/fob-ica.csr" -CA "$dir/fob-root.pem" -CAkey "$dir/fob-root.key" -sha256 \
    -days $days_ca -set_serial "$(serial)" -extfile "$work/fob-ica.ext" -out "$dir/fob-ica.pem" 2>/dev/null
  chmod 644 "$dir/fob-ica.pem"
  echo "make-pki.sh: made fob-ica.pem"
fi

# --- the station's settings -------------------------------------------------------------

url_host=$host
[[ $host == *:* ]] && url_host="[$host]"
# A TOML basic string: backslashes and quotes escaped.
q() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
cat > "$work/ulvo-config.toml" <<TOML
# The station's settings for the local key server (made by make-pki.sh; test values only).
iam_base_url = "https://$url_host:$port/auth/realms"
iam_client_id = "$client_id"
iam_realm = "$realm"
ca_certificate_path = $(q "$dir/ca.pem")
client_certificate_path = $(q "$dir/client.pem")
client_key_path = $(q "$dir/client.key")
http_timeout_ms = 10000
accept_invalid_certs = false
signing_pubkey_path = $(q "$dir/signing-pub.pem")
seed_derivation_prefix = "$seed_prefix"

[ulvo]
url = "https://$url_host:$port/ulvo/api/v1"
station_id = "TPS-01"
container_type_id = "0x0900"
key_bundle_type = "dev"
TOML
mv "$work/ulvo-config.toml" "$dir/ulvo-config.toml"
chmod 644 "$dir/ulvo-config.toml"

echo "make-pki.sh: PKI ready in $dir (server https://$url_host:$port)"
