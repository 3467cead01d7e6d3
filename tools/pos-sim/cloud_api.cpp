// The cloud gateway's API: the phone login, the token refresh and the calling codes.
#include "crypto.hpp"
#include "simulator_impl.hpp"

namespace tavo::possim {

Reply Simulator::Impl::handleCloud(const http::request<http::string_body>& req, const std::string& path) {
  if (auto why = checkSignature(req, path); !why.empty()) return refuse(403, codeBadSignature, "签名校验失败：" + why);
  enum class Route { None, Login, Refresh, Countries } route = Route::None;
  if (path == "/xeb/v1/public/login")
    route = Route::Login;
  else if (path == "/uas/v1/user/credential/refreshtoken")
    route = Route::Refresh;
  else if (path == "/mat/v1/public/countries")
    route = Route::Countries;
  if (route == Route::None) return refuse(404, codeNotFound, "接口不存在：" + path);
  if (req.method() != http::verb::post) return refuse(405, codeBadRequest, "只支持 POST");
  boost::system::error_code ec;
  json::value parsed = json::parse(req.body(), ec);
  if (ec || !parsed.is_object()) return refuse(400, codeBadRequest, "请求体必须是 JSON 对象");
  const json::object& body = parsed.get_object();
  BodyReader r{body, {}};
  std::string tenant = r.text("tenant");
  if (!r.missing.empty()) return refuse(400, codeBadRequest, "请求缺少字段或类型错误：tenant");
  if (header(req, "tenant") != tenant) return refuse(400, codeBadRequest, "请求头 tenant 与请求体不一致");
  if (tenant != scenario.tenant) return refuse(200, codeUnknownTenant, "租户不存在");

  if (route == Route::Countries) {
    json::array list;
    for (const auto& raw : scenario.callingCodes) list.push_back(json::object{{"zone", json::parse(raw)}});
    return ok(list);
  }

  if (route == Route::Login) {
    std::string appId = r.text("appId"), orgId = r.text("orgId"), policy = r.text("tenantPolicy"),
                zone = r.text("zone"), phone = r.text("phone"), password = r.text("password"),
                validType = r.text("validType");
    auto timestamp = r.integer("timestamp");
    if (!r.missing.empty()) return refuse(400, codeBadRequest, "登录请求缺少字段或类型错误：" + r.missing);
    if (appId != "kavrit-pos" || policy != "restrict" || validType != "password" || orgId.empty())
      return refuse(400, codeBadRequest, "登录请求的 appId、orgId、tenantPolicy 或 validType 无效");
    const Employee* e = nullptr;
    for (const auto& candidate : scenario.employees)
      if (candidate.zone == zone && candidate.phone == phone) e = &candidate;
    auto plain = crypto::openEnvelope(password, phone, std::to_string(*timestamp));
    if (!e || !plain || !crypto::constantTimeEqual(*plain, e->password))
      return refuse(200, codeBadCredentials, "手机号或密码错误");
    json::object tenantOrg{{"tenant", scenario.tenant},
                           {"userId", e->id},
                           {"unionId", e->unionId},
                           {"org", {{"id", e->storeId}}},
                           {"enabled", e->enabled}};
    Reply reply = ok(json::object{{"token", issueToken(noPeer, *e)}, {"tenantOrg", std::move(tenantOrg)}});
    reply.note = "phone login of " + e->id;
    return reply;
  }

  // Token refresh: the phone login's token gives the employee's identity and a new token.
  std::string appId = r.text("appId"), orgId = r.text("orgId"), userId = r.text("userId"), unionId = r.text("unionId"),
              token = r.text("token");
  if (!r.missing.empty()) return refuse(400, codeBadRequest, "请求缺少字段或类型错误：" + r.missing);
  if (appId != "kavrit-pos") return refuse(400, codeBadRequest, "appId 无效");
  auto owner = tokenOwner(noPeer, token);
  const Employee* e = owner ? employeeById(*owner) : nullptr;
  if (!e || e->id != userId || e->unionId != unionId) {
    Reply reply = refuse(200, codeTokenRefused, "登录已失效，请重新登录");
    reply.note = "refresh refused";
    return reply;
  }
  Reply reply = ok(loginResult(*e, issueToken(noPeer, *e)));
  reply.note = "token refresh of " + e->id;
  return reply;
}

}  // namespace tavo::possim
