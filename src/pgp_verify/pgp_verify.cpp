#include "pgp_verify/pgp_verify.hpp"

#include "util/utf8.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace pgp_verify {
namespace {

constexpr std::string_view kKeyUnreadable = "the trusted key could not be read: {}";
constexpr std::string_view kSignatureUnreadable = "the signature could not be read: {}";
constexpr std::string_view kMismatch = "the signature does not match this key";

struct Ffi {
  rnp_ffi_t h = nullptr;
  ~Ffi() {
    if (h) rnp_ffi_destroy(h);
  }
};
struct Input {
  rnp_input_t h = nullptr;
  ~Input() {
    if (h) rnp_input_destroy(h);
  }
};
struct Output {
  rnp_output_t h = nullptr;
  ~Output() {
    if (h) rnp_output_destroy(h);
  }
};
struct Buffer {
  char* p = nullptr;
  ~Buffer() {
    if (p) rnp_buffer_destroy(p);
  }
};
struct Key {
  rnp_key_handle_t h = nullptr;
  ~Key() {
    if (h) rnp_key_handle_destroy(h);
  }
};
struct Verify {
  rnp_op_verify_t h = nullptr;
  ~Verify() {
    if (h) rnp_op_verify_destroy(h);
  }
};
struct Signature {
  rnp_signature_handle_t h = nullptr;
  ~Signature() {
    if (h) rnp_signature_handle_destroy(h);
  }
};

std::string describe(rnp_result_t rc) {
  const char* s = rnp_result_to_string(rc);
  return s ? s : fmt::format("error {}", rc);
}

// Bytes of an ill-formed sequence at `pos` that still belong to it: the lead byte and the
// continuation bytes it allowed before the sequence broke off (at least one).
size_t maximal_subpart(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  while (n < len && pos + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

// Replaces every ill-formed sequence (each maximal subpart) with one U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    bool ok = true;
    util::utf8::next(s, pos, &ok);
    if (ok) {
      out.append(s.substr(start, pos - start));
    } else {
      out += "\xef\xbf\xbd";
      pos = start + maximal_subpart(s, start);
    }
  }
  return out;
}

bool is_armoured_signature(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with("-----BEGIN PGP SIGNATURE-----");
}

// Loads the first key of `armoured` into `ffi`; returns its primary handle or the reader's reason.
util::Result<std::string> import_first_key(rnp_ffi_t ffi, std::string_view armoured) {
  if (armoured.find_first_not_of(" \t\r\n") == std::string_view::npos) return util::err("no public key found");
  Input in;
  auto rc = rnp_input_from_memory(&in.h, reinterpret_cast<const uint8_t*>(armoured.data()), armoured.size(), false);
  if (rc != RNP_SUCCESS) return util::err(describe(rc));
  Buffer results;
  rc = rnp_import_keys(ffi, in.h, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SINGLE, &results.p);
  if (rc != RNP_SUCCESS) return util::err(rc == RNP_ERROR_EOF ? "no public key found" : describe(rc));
  size_t count = 0;
  rnp_get_public_key_count(ffi, &count);
  if (count == 0) return util::err("no public key found");
  // The first key of the block is a primary key; the import gives it (and its subkeys) only.
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) return util::err("no public key found");
  std::string primary;
  const char* fpr = nullptr;
  while (rnp_identifier_iterator_next(it, &fpr) == RNP_SUCCESS && fpr) {
    Key k;
    if (rnp_locate_key(ffi, "fingerprint", fpr, &k.h) != RNP_SUCCESS || !k.h) continue;
    bool is_primary = false;
    rnp_key_is_primary(k.h, &is_primary);
    if (is_primary) {
      primary = fpr;
      break;
    }
  }
  rnp_identifier_iterator_destroy(it);
  if (primary.empty()) return util::err("the block holds a subkey without its primary key");
  return primary;
}

// Marks revocations of the key, a subkey or a user id for removal.
void drop_revocations(rnp_ffi_t, void*, rnp_signature_handle_t sig, uint32_t* action) {
  char* type = nullptr;
  if (rnp_signature_get_type(sig, &type) != RNP_SUCCESS || !type) return;
  const std::string_view t(type);
  if (t == "key revocation" || t == "subkey revocation" || t == "certification revocation") {
    *action = RNP_KEY_SIGNATURE_REMOVE;
  }
  rnp_buffer_destroy(type);
}

// The pinned key is trusted as it is: a revocation that travels with it does not switch it off.
void ignore_revocations(rnp_ffi_t ffi, const std::string& fpr) {
  Key k;
  if (rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &k.h) != RNP_SUCCESS || !k.h) return;
  rnp_key_remove_signatures(k.h, 0, drop_revocations, nullptr);
}

std::string signer_of(rnp_ffi_t ffi, const std::string& fpr) {
  Key k;
  if (rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &k.h) != RNP_SUCCESS || !k.h) return "an unnamed key";
  size_t uids = 0;
  rnp_key_get_uid_count(k.h, &uids);
  if (uids == 0) return "an unnamed key";
  rnp_uid_handle_t uid = nullptr;
  if (rnp_key_get_uid_handle_at(k.h, 0, &uid) != RNP_SUCCESS || !uid) return "an unnamed key";
  void* data = nullptr;
  size_t size = 0;
  std::string out = "an unnamed key";
  if (rnp_uid_get_data(uid, &data, &size) == RNP_SUCCESS && data) {
    out = lossy_utf8(std::string_view(static_cast<const char*>(data), size));
    rnp_buffer_destroy(data);
  }
  rnp_uid_handle_destroy(uid);
  return out;
}

struct Outcome {
  size_t signatures = 0;
  rnp_result_t execute = RNP_SUCCESS;
  rnp_result_t status = RNP_ERROR_SIGNATURE_INVALID;
};

// Verifies the first signature packet of `signature` over `data` with the keys loaded in `ffi`.
Outcome verify_once(rnp_ffi_t ffi, std::string_view data, std::string_view signature) {
  Outcome o;
  Input d, s;
  rnp_input_from_memory(&d.h, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false);
  rnp_input_from_memory(&s.h, reinterpret_cast<const uint8_t*>(signature.data()), signature.size(), false);
  Verify op;
  o.execute = rnp_op_verify_detached_create(&op.h, ffi, d.h, s.h);
  if (o.execute != RNP_SUCCESS) return o;
  o.execute = rnp_op_verify_execute(op.h);
  rnp_op_verify_get_signature_count(op.h, &o.signatures);
  if (o.signatures == 0) return o;
  rnp_op_verify_signature_t sig = nullptr;
  if (rnp_op_verify_get_signature_at(op.h, 0, &sig) != RNP_SUCCESS) {
    o.signatures = 0;
    return o;
  }
  o.status = rnp_op_verify_signature_get_status(sig);
  return o;
}

}  // namespace

util::Result<std::string> verify_detached(std::string_view public_key, std::string_view data,
                                          std::string_view signature) {
  Ffi ffi;
  if (rnp_ffi_create(&ffi.h, "GPG", "GPG") != RNP_SUCCESS) {
    return util::err(fmt::format(fmt::runtime(kKeyUnreadable), "the OpenPGP library could not start"));
  }
  // The library's own trace lines would reach standard error; the result carries what matters.
  static const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) rnp_ffi_set_log_fd(ffi.h, quiet);
  auto primary = import_first_key(ffi.h, public_key);
  if (!primary) return util::err(fmt::format(fmt::runtime(kKeyUnreadable), primary.error()));
  ignore_revocations(ffi.h, *primary);

  if (!is_armoured_signature(signature)) {
    return util::err(fmt::format(fmt::runtime(kSignatureUnreadable), "the text is not an armoured signature block"));
  }
  Outcome o = verify_once(ffi.h, data, signature);
  if (o.signatures == 0) {
    const rnp_result_t rc = o.execute == RNP_SUCCESS ? RNP_ERROR_BAD_FORMAT : o.execute;
    return util::err(fmt::format(fmt::runtime(kSignatureUnreadable), describe(rc)));
  }
  // Times are not looked at: a signature past its expiry still counts. (The library already judges
  // a key by the moment the signature was made, so a key that expired since does not matter.)
  if (o.status == RNP_SUCCESS || o.status == RNP_ERROR_SIGNATURE_EXPIRED) return signer_of(ffi.h, *primary);
  return util::err(std::string(kMismatch));
}

}  // namespace pgp_verify
