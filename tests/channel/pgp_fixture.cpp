#include "channel/pgp_fixture.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace pgpfixture {
namespace {

rnp_ffi_t F(void* p) { return static_cast<rnp_ffi_t>(p); }

void check(rnp_result_t rc, const char* what) {
  if (rc != RNP_SUCCESS) throw std::runtime_error(std::string(what) + ": " + rnp_result_to_string(rc));
}

std::string take_output(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  check(rnp_output_memory_get_buf(out, &buf, &len, false), "output");
  std::string s(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  return s;
}

}  // namespace

KeyPair::KeyPair(const std::string& userid, bool signing_subkey, uint64_t made_at, uint32_t expires_after) {
  rnp_ffi_t ffi = nullptr;
  check(rnp_ffi_create(&ffi, "GPG", "GPG"), "ffi");
  ffi_ = ffi;
  if (made_at) check(rnp_set_timestamp(ffi, made_at), "timestamp");
  nlohmann::json request;
  request["primary"] = {{"type", "EDDSA"}, {"usage", signing_subkey ? nlohmann::json{"certify"} : nlohmann::json{"sign", "certify"}}};
  if (!userid.empty()) request["primary"]["userid"] = userid;
  if (signing_subkey) {
    request["sub"] = {{"type", "EDDSA"}, {"usage", {"sign"}}};
  } else {
    request["sub"] = {{"type", "ECDH"}, {"curve", "Curve25519"}, {"usage", {"encrypt"}}};
  }
  if (expires_after) {
    request["primary"]["expiration"] = expires_after;
    request["sub"]["expiration"] = expires_after;
  }
  char* results = nullptr;
  check(rnp_generate_key_json(ffi, request.dump().c_str(), &results), "generate");
  auto j = nlohmann::json::parse(results);
  rnp_buffer_destroy(results);
  primary_ = j["primary"]["grip"].get<std::string>();
  signer_ = signing_subkey ? j["sub"]["grip"].get<std::string>() : primary_;
  if (userid.empty()) {
    // The generator always writes a user id; take it off again for a key that has none.
    rnp_key_handle_t key = nullptr;
    check(rnp_locate_key(ffi, "grip", primary_.c_str(), &key), "locate");
    rnp_uid_handle_t uid = nullptr;
    check(rnp_key_get_uid_handle_at(key, 0, &uid), "user id");
    check(rnp_uid_remove(key, uid), "remove user id");
    rnp_uid_handle_destroy(uid);
    rnp_key_handle_destroy(key);
  }
}

KeyPair::~KeyPair() { rnp_ffi_destroy(F(ffi_)); }

std::string KeyPair::public_armoured() const {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(F(ffi_), "grip", primary_.c_str(), &key), "locate");
  rnp_output_t out = nullptr;
  check(rnp_output_to_memory(&out, 0), "output");
  check(rnp_key_export(key, out, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS), "export");
  rnp_key_handle_destroy(key);
  return take_output(out);
}

std::string KeyPair::sign(const std::string& data, uint32_t expires_after) const {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(F(ffi_), "grip", signer_.c_str(), &key), "locate");
  rnp_input_t in = nullptr;
  check(rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false), "input");
  rnp_output_t out = nullptr;
  check(rnp_output_to_memory(&out, 0), "output");
  rnp_op_sign_t op = nullptr;
  check(rnp_op_sign_detached_create(&op, F(ffi_), in, out), "sign");
  check(rnp_op_sign_add_signature(op, key, nullptr), "add signature");
  check(rnp_op_sign_set_armor(op, true), "armour");
  if (expires_after) check(rnp_op_sign_set_expiration_time(op, expires_after), "signature expiry");
  check(rnp_op_sign_execute(op), "execute");
  rnp_op_sign_destroy(op);
  rnp_input_destroy(in);
  rnp_key_handle_destroy(key);
  return take_output(out);
}

void KeyPair::add_user_id(const std::string& uid) {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(F(ffi_), "grip", primary_.c_str(), &key), "locate");
  check(rnp_key_add_uid(key, uid.c_str(), nullptr, 0, 0, false), "add user id");
  rnp_key_handle_destroy(key);
}

void KeyPair::revoke() {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(F(ffi_), "grip", signer_.c_str(), &key), "locate");
  check(rnp_key_revoke(key, 0, nullptr, "compromised", "test"), "revoke");
  rnp_key_handle_destroy(key);
}

std::string KeyPair::signing_fingerprint() const {
  rnp_key_handle_t key = nullptr;
  check(rnp_locate_key(F(ffi_), "grip", signer_.c_str(), &key), "locate");
  char* fpr = nullptr;
  check(rnp_key_get_fprint(key, &fpr), "fingerprint");
  std::string s = fpr;
  rnp_buffer_destroy(fpr);
  rnp_key_handle_destroy(key);
  return s;
}

}  // namespace pgpfixture
