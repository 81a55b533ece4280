// What a full TLS handshake costs the router's web server with each certificate key type: nginx (one worker)
// serves a self-signed certificate of the type, a client makes N full handshakes (no session reuse, TLS 1.3
// and 1.2 as the client's defaults pick) and the worker's CPU time (user + system, from /proc) is divided by N.
// Printed per key type: handshakes, worker CPU ms, CPU ms per handshake, and the ratio to RSA 2048.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/key_type.h"
#include "fixtures/nginx/nginx_fixture.h"

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for "bench.test" with a fresh key of the type, and the key, as PEM.
bool makePair(base::KeyType type, std::string& cert_pem, std::string& key_pem) {
  EVP_PKEY* key = type == base::KeyType::RSA2048 ? EVP_RSA_gen(2048)
                  : type == base::KeyType::EC256 ? EVP_EC_gen("P-256")
                                                 : EVP_EC_gen("P-384");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, type == base::KeyType::EC384 ? EVP_sha384() : EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  PEM_write_bio_PrivateKey_traditional(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  cert_pem = bioText(c);
  key_pem = bioText(k);
  BIO_free(c);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return true;
}

// The nginx worker: the master's one child.
pid_t workerOf(pid_t master) {
  std::ifstream in("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// User + system CPU of a process, in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool handshake(SSL_CTX* ctx, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ok = ok && SSL_connect(ssl) == 1;
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return ok;
}

}  // namespace

int main() {
  const int n = std::getenv("HANDSHAKES") ? std::atoi(std::getenv("HANDSHAKES")) : 2000;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every handshake a full one
  std::printf("%-8s %10s %12s %14s %8s\n", "key", "handshakes", "worker_cpu_ms", "cpu_ms_per_hs", "vs_rsa");
  double rsa = 0;
  for (const auto& [type, word] : base::WordsOf<base::KeyType>::list) {
    fixtures::NginxOptions options;
    if (!makePair(type, options.cert_pem, options.key_pem)) {
      std::fprintf(stderr, "%s: cannot make a certificate\n", std::string(word).c_str());
      return 1;
    }
    auto nginx = fixtures::NginxFixture::Start(options);
    if (!nginx) {
      std::fprintf(stderr, "nginx: %s\n", nginx.error().text().c_str());
      return 1;
    }
    const pid_t worker = workerOf((*nginx)->pid());
    for (int i = 0; i < 20; ++i) handshake(ctx, (*nginx)->https_port());  // warm-up
    const double before = cpuMs(worker);
    int done = 0;
    for (int i = 0; i < n; ++i) done += handshake(ctx, (*nginx)->https_port()) ? 1 : 0;
    const double used = cpuMs(worker) - before;
    const double per = done > 0 ? used / done : 0;
    if (type == base::KeyType::RSA2048) rsa = per;
    std::printf("%-8s %10d %12.0f %14.3f %8.2f\n", std::string(word).c_str(), done, used, per,
                per > 0 ? rsa / per : 0.0);
  }
  SSL_CTX_free(ctx);
  return 0;
}
