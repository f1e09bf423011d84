"""Certificates for the TLS peers, and the names the device resolves to them.

test_pki: the test cloud's CA and server certificate (make_test_pki.sh:
server.pem, server.key, ca-certificates.crt holding the system's CAs and the
test CA) in a directory; trust: that bundle where the sandbox takes it for
the system's (<scratch>/ca-certificates.crt); cloud_hosts: the sandbox's
/etc/hosts (<scratch>/etc-hosts) sending the cloud's names to the loopback;
test_cas: a trusted and a rogue CA each with a server certificate for
127.0.0.1. Each leaves its files behind in the scratch directory.
"""
import os
import shutil
import subprocess

from . import paths

# The cloud's names a device resolves, in each environment.
CLOUD_NAMES = [f"{endpoint}.{env}orvikcloud.com" for env in ("", "qa.", "dev.")
               for endpoint in ("device", "account", "show")]
UPLOADS = "uploads.orvikcloud-storage.com"


def test_pki(directory, source=paths.SOURCE):
    subprocess.run([paths.script(source, "make_test_pki"), directory], check=True, capture_output=True)
    return directory


def trust(scratch, pki):
    """The test CA trusted in the sandbox of this scratch directory."""
    shutil.copyfile(os.path.join(pki, "ca-certificates.crt"), os.path.join(scratch, "ca-certificates.crt"))


def cloud_hosts(scratch, names=None):
    """The sandbox's loopback network answers for the cloud's names (all
    of them, or `names`) and the uploads host."""
    with open(os.path.join(scratch, "etc-hosts"), "w") as hosts:
        hosts.write("127.0.0.1 localhost\n127.0.0.1 " + " ".join(list(names or CLOUD_NAMES) + [UPLOADS]) + "\n")


def test_cas(scratch):
    """<scratch>/tls: a test CA trusted in the sandbox (added to the
    system's bundle at <scratch>/ca-certificates.crt) with a server
    certificate for 127.0.0.1 (trusted.crt, trusted.key), and a second CA
    nobody trusts with one of its own (rogue.crt, rogue.key)."""
    tls = os.path.join(scratch, "tls")
    os.makedirs(tls)

    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=tls, check=True, capture_output=True, timeout=60)

    for name in ("trusted", "rogue"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Veltra test {name} CA",
            "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.crt")
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f"{name}.key",
            "-out", f"{name}.csr")
        with open(os.path.join(tls, "san.ext"), "w") as file:
            file.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{name}-ca.crt", "-CAkey", f"{name}-ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", f"{name}.crt")
    with open(os.path.join(scratch, "ca-certificates.crt"), "w") as bundle:
        bundle.write(open("/etc/ssl/certs/ca-certificates.crt").read())
        bundle.write(open(os.path.join(tls, "trusted-ca.crt")).read())
    for name in os.listdir(tls):
        os.chmod(os.path.join(tls, name), 0o644)
    return tls
