/* LD_PRELOAD shim: loads the client certificate and key named by SSLSHIM_CERT and SSLSHIM_KEY into every
 * OpenSSL context the host program creates, so load generators without a client-certificate option
 * (h2load, wrk) can talk to a server that requires mutual TLS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>

SSL_CTX *SSL_CTX_new(const SSL_METHOD *method) {
  static SSL_CTX *(*real)(const SSL_METHOD *);
  if (!real) real = (SSL_CTX * (*)(const SSL_METHOD *)) dlsym(RTLD_NEXT, "SSL_CTX_new");
  SSL_CTX *ctx = real(method);
  const char *cert = getenv("SSLSHIM_CERT"), *key = getenv("SSLSHIM_KEY");
  if (ctx && cert && key &&
      (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)) {
    fprintf(stderr, "sslshim: cannot load %s / %s\n", cert, key);
    abort();
  }
  return ctx;
}
