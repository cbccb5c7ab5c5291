// Certificates and keys made with the openssl command, once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/support.hpp"

namespace tlsfix {

struct Pair {
  std::string cert;
  std::string key;
};

class Maker {
 public:
  Maker() { run("touch index.txt && echo 01 > serial"); write_ca_config(); }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs a shell command in the fixture folder; throws when it fails.
  void run(const std::string& cmd) {
    auto r = testsupport::run_command("cd '" + dir_.path().string() + "' && " + cmd + " 2>&1");
    if (r.status != 0) throw std::runtime_error("fixture command failed: " + cmd + "\n" + r.out);
  }
  std::string read(const std::string& name) { return testsupport::read_file(dir_ / name); }

  // A self-signed certificate for `cn` (also its DNS name) with a new key from `newkey` arguments.
  Pair self_signed(const std::string& id, const std::string& newkey, const std::string& cn) {
    run("openssl req -x509 -newkey " + newkey + " -nodes -keyout " + id + ".key -out " + id +
        ".crt -subj /CN=" + cn + " -addext subjectAltName=DNS:" + cn + " -days 30");
    return {read(id + ".crt"), read(id + ".key")};
  }

  // A self-signed P-256 certificate with fixed validity dates (openssl ca, times as YYYYMMDDHHMMSSZ).
  Pair dated(const std::string& id, const std::string& cn, const std::string& start, const std::string& end) {
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + id + ".key -out " + id +
        ".csr -subj /CN=" + cn + " -addext subjectAltName=DNS:" + cn);
    run("openssl ca -batch -config ca.cnf -selfsign -keyfile " + id + ".key -in " + id + ".csr -out " + id +
        ".crt -startdate " + start + " -enddate " + end);
    return {read(id + ".crt"), read(id + ".key")};
  }

 private:
  void write_ca_config() {
    dir_.write("ca.cnf",
               "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
               "default_md = sha256\npolicy = p\nunique_subject = no\ncopy_extensions = copy\n"
               "[p]\ncommonName = supplied\n");
  }
  testsupport::TempDir dir_;
};

// The shared fixture set, made on first use.
struct Set {
  Pair rsa2048, rsa4096, ec256, ec384, ec521, ed25519, expired, not_yet_valid, v1;
  Pair rsa1024;    // below what the TLS library serves
  Pair sha1_leaf;  // issued by ca with a SHA-1 signature, which the TLS library will not present
  Pair explicit_sec1, explicit_pkcs8;
  Pair leaf, ca;     // leaf signed by ca
  std::string chain;  // leaf then ca
};

inline const Set& set() {
  static std::unique_ptr<Set> s = [] {
    static Maker m;
    auto out = std::make_unique<Set>();
    out->rsa2048 = m.self_signed("rsa2048", "rsa:2048", "rsa2048.test");
    out->rsa4096 = m.self_signed("rsa4096", "rsa:4096", "rsa4096.test");
    out->rsa1024 = m.self_signed("rsa1024", "rsa:1024", "rsa1024.test");
    out->ec256 = m.self_signed("ec256", "ec -pkeyopt ec_paramgen_curve:P-256", "ec256.test");
    out->ec384 = m.self_signed("ec384", "ec -pkeyopt ec_paramgen_curve:P-384", "ec384.test");
    out->ec521 = m.self_signed("ec521", "ec -pkeyopt ec_paramgen_curve:P-521", "ec521.test");
    out->ed25519 = m.self_signed("ed25519", "ed25519", "ed25519.test");
    out->expired = m.dated("expired", "expired.test", "20200101000000Z", "20210101000000Z");
    out->not_yet_valid = m.dated("future", "future.test", "20990101000000Z", "20991231000000Z");
    // A certificate with no extensions, signed straight from a request, is X.509 v1.
    m.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout v1.key -out v1.csr "
          "-subj /CN=v1.test && openssl x509 -req -in v1.csr -signkey v1.key -out v1.crt -days 30");
    out->v1 = {m.read("v1.crt"), m.read("v1.key")};
    m.run("openssl ecparam -name prime256v1 -param_enc explicit -genkey -noout -out ex.key && "
          "openssl req -x509 -key ex.key -out ex.crt -subj /CN=ex.test -days 30 && "
          "openssl pkcs8 -topk8 -nocrypt -in ex.key -out ex8.key");
    out->explicit_sec1 = {m.read("ex.crt"), m.read("ex.key")};
    out->explicit_pkcs8 = {m.read("ex.crt"), m.read("ex8.key")};
    out->ca = m.self_signed("ca", "ec -pkeyopt ec_paramgen_curve:P-256", "ca.test");
    m.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
          "-subj /CN=leaf.test && printf 'subjectAltName=DNS:leaf.test\\n' > leaf.ext && "
          "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile leaf.ext "
          "-out leaf.crt -days 30");
    out->leaf = {m.read("leaf.crt"), m.read("leaf.key")};
    m.run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout sha1.key -out sha1.csr "
          "-subj /CN=sha1.test && openssl x509 -req -sha1 -in sha1.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
          "-extfile leaf.ext -out sha1.crt -days 30");
    out->sha1_leaf = {m.read("sha1.crt"), m.read("sha1.key")};
    out->chain = out->leaf.cert + out->ca.cert;
    return out;
  }();
  return *s;
}

}  // namespace tlsfix
