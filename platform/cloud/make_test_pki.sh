#!/usr/bin/env bash
# Makes a test CA and a server certificate for the cloud's host names in
# <dir>, plus a self-signed certificate no one trusts, and the trust bundle
# (the system's plus the test CA) the sandbox binds at the system path.
#
#   make_test_pki.sh <dir>
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
names=""
for env in "" qa. dev.; do
  for ep in device account show; do names="$names,DNS:$ep.${env}orvikcloud.com"; done
done
names="${names#,},DNS:uploads.orvikcloud-storage.com"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Veltra Test Cloud CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=orvikcloud.com" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=device.qa.orvikcloud.com" \
  -addext "subjectAltName=DNS:device.qa.orvikcloud.com" -keyout untrusted.key -out untrusted.pem 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt ca.pem > ca-certificates.crt
# Signed by the test CA, but for another host name.
openssl req -newkey rsa:2048 -nodes -subj "/CN=elsewhere.example.net" -keyout wrongname.key -out wrongname.csr 2>/dev/null
printf 'subjectAltName=DNS:elsewhere.example.net\n' > wrongname.ext
openssl x509 -req -in wrongname.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile wrongname.ext -out wrongname.pem 2>/dev/null
