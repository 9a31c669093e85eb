#include "core/pairing/exchange.h"

#include <sodium.h>

#include "core/wire/frame.h"

namespace tarnel {

using base::Error;
using base::Result;

namespace {
base::Bytes random_nonce() {
  base::Bytes n(kPairNonceLen);
  randombytes_buf(n.data(), n.size());
  return n;
}
}  // namespace

PairResponse respond_pair(Stream& s, base::BytesView key, const PairIdentity& me,
                          std::chrono::milliseconds read_timeout) {
  PairResponse out;
  const p2p::PeerId& peer = s.remote_peer();
  auto read_msg = [&](base::json& j) {
    s.set_read_deadline(std::chrono::steady_clock::now() + read_timeout);
    return read_json(s, j);
  };
  base::json j;
  Error read_err = read_msg(j);
  Result<PairHello> hello = read_err ? Result<PairHello>(read_err) : pair_hello_from(j);
  if (!hello || hello->nonce.size() < kPairMinHelloNonce) {
    out.step = PairStep::malformed_hello;
    if (!hello) out.err = hello.error();
    return out;
  }
  out.hello = std::move(*hello);

  PairResp resp;
  resp.proof = proof(key, out.hello.nonce, me.self, peer);
  resp.nonce = random_nonce();
  resp.app_id = me.app_id;
  if (me.product == kProductTarnel) resp.product = std::string(kProductTarnel);
  if (auto e = write_json(s, to_json(resp))) {
    out.step = PairStep::reply_failed;
    out.err = e;
    return out;
  }
  if (me.product == kProductTarnel && out.hello.product == kProductTarnel) {
    out.step = PairStep::two_tarnels;
    return out;
  }

  read_err = read_msg(j);
  Result<PairFinish> finish = read_err ? Result<PairFinish>(read_err) : pair_finish_from(j);
  if (!finish) {
    out.step = PairStep::abandoned;
    out.err = finish.error();
    return out;
  }
  out.step = proofs_equal(finish->proof, proof(key, resp.nonce, peer, me.self)) ? PairStep::proven
                                                                                 : PairStep::wrong_code;
  return out;
}

Error write_pair_result(Stream& s, const PairResult& r) { return write_json(s, to_json(r)); }

Result<PairedPeer> initiate_pair(Stream& s, base::BytesView key, const PairIdentity& me, const p2p::PeerId& p) {
  PairHello hello;
  hello.nonce = random_nonce();
  hello.name = me.name;
  hello.app_id = me.app_id;
  hello.caps = me.caps;
  hello.version = me.version;
  hello.product = me.product;
  if (auto e = write_json(s, to_json(hello))) return e;
  base::json j;
  if (auto e = read_json(s, j)) return e;
  auto resp = pair_resp_from(j);
  if (!resp) return resp.error();
  if (hello.product == kProductTarnel && resp->product == kProductTarnel) return errTwoTarnels;
  if (!proofs_equal(resp->proof, proof(key, hello.nonce, p, me.self))) return errWrongCode;

  if (auto e = write_json(s, to_json(PairFinish{proof(key, resp->nonce, me.self, p)}))) return e;
  if (auto e = read_json(s, j)) return e;
  auto res = pair_result_from(j);
  if (!res) return res.error();
  if (!res->ok) return errCodeRejected;

  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  PairedPeer out;
  out.name = pick(res->name, resp->name);
  if (out.name.empty()) out.name = "Device";
  out.version = pick(res->version, resp->version);
  out.product = pick(res->product, resp->product);
  out.app_id = pick(res->app_id, resp->app_id);
  out.caps = res->caps.empty() ? resp->caps : res->caps;
  return out;
}

}  // namespace tarnel
