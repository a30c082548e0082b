#!/usr/bin/env bash
# Makes the certificates the TLS tests try, in the folder given: a test
# authority (ca.pem) and, each with its key (<name>.key):
#   good.pem        from the authority, for 127.0.0.1 and localhost
#   othername.pem   from the authority, for mail.other.example only
#   expired.pem     from the authority, for 127.0.0.1, expired in 2020
#   selfmade.pem    of its own making, for 127.0.0.1
#   selfmadeothername.pem  of its own making, for mail.other.example only
#   selfmadeexpired.pem    of its own making, for 127.0.0.1, expired in 2020
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
mkdir -p db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[server]
basicConstraints = CA:false
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
CNF

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Quillora Test Authority" -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"

signed() { # name common-name san [openssl ca date options...]
    local name=$1 cn=$2 san=$3
    shift 3
    quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn"
    SAN=$san quiet openssl ca -batch -config ca.cnf -extensions server -in "$name.csr" \
        -out "$name.pem" -notext "$@"
}
signed good 127.0.0.1 "IP:127.0.0.1,DNS:localhost" -days 365
signed othername mail.other.example "DNS:mail.other.example" -days 365
signed expired 127.0.0.1 "IP:127.0.0.1,DNS:localhost" -startdate 20200101000000Z -enddate 20200201000000Z
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout selfmade.key -out selfmade.pem -days 365 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout selfmadeothername.key -out selfmadeothername.pem \
    -days 365 -subj "/CN=mail.other.example" -addext "subjectAltName=DNS:mail.other.example"
# openssl req cannot date a certificate in the past; openssl ca -selfsign can.
quiet openssl req -new -newkey rsa:2048 -nodes -keyout selfmadeexpired.key -out selfmadeexpired.csr \
    -subj "/CN=127.0.0.1"
SAN="IP:127.0.0.1,DNS:localhost" quiet openssl ca -batch -config ca.cnf -selfsign -extensions server \
    -keyfile selfmadeexpired.key -in selfmadeexpired.csr -out selfmadeexpired.pem -notext \
    -startdate 20200101000000Z -enddate 20200201000000Z
