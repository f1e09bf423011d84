#include "zarp/cloud/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>

namespace ZarpCloud {

namespace {

const char kTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";

// What tells a changed bundle from the one read.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const Version& other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::mutex gMutex; // guards the two below
X509_STORE* gStore = nullptr; // one reference held here, one more by each context using it
Version gVersion;

// A new reference to the shared store, read again first when the bundle
// changed; null when it cannot be read.
X509_STORE* currentStore()
{
    struct stat status { };
    if (stat(kTrustStore, &status) != 0)
        return nullptr;
    const Version now{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gStore || !(now == gVersion)) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh || X509_STORE_load_file(fresh, kTrustStore) != 1) {
            X509_STORE_free(fresh);
            ERR_clear_error();
            return nullptr;
        }
        X509_STORE_free(gStore);
        gStore = fresh;
        gVersion = now;
    }
    return X509_STORE_up_ref(gStore) == 1 ? gStore : nullptr;
}

} // namespace

bool trustSystemCertificates(SSL_CTX* context)
{
    X509_STORE* store = currentStore();
    if (!store)
        return false;
    SSL_CTX_set_cert_store(context, store); // takes the reference
    return true;
}

const char* systemTrustStorePath()
{
    return kTrustStore;
}

} // namespace ZarpCloud
