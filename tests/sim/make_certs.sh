#!/bin/sh
# Makes the certificates of the TLS test peers in DIR (created when missing):
#   ca.pem/ca.key            test CA
#   server.pem/server.key    server certificate for 127.0.0.1, issued by the CA
#   client.pem/client.key    client certificate (CN ostrel-test-client), issued by the CA
#   selfsigned.pem/.key      self-signed server certificate
#   other_ca.pem/.key        a CA that issued nothing the peers use
#   bundle.pem               client certificate, its key and the CA: what a client presents
#   wrong_bundle.pem         client certificate and key with the unrelated CA
set -eu
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() {  # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem"
}
leaf() {  # name cn extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca "ostrel test CA"
ca other_ca "unrelated test CA"
leaf server 127.0.0.1 "subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth"
leaf client ostrel-test-client "extendedKeyUsage=clientAuth"
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 2 -subj "/CN=self-signed radio" \
  -addext subjectAltName=IP:127.0.0.1 -out selfsigned.pem
cat client.pem client.key ca.pem > bundle.pem
cat client.pem client.key other_ca.pem > wrong_bundle.pem
chmod 600 ./*.key bundle.pem wrong_bundle.pem
