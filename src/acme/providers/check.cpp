#include "acme/providers/check.h"

namespace acme {
namespace {

// In order of precedence: a failure that wraps another is classed by the first identity found here.
constexpr CheckClass kClasses[] = {
    {&kCheckInvalid, "invalid", ""},
    {&kCheckRejected, "rejected", "凭证被拒绝"},
    {&kCheckForbidden, "permission", "权限不足"},
    {&kCheckNoZone, "zone", "未找到区域"},
    {&kCheckUnreachable, "unreachable", "无法连接"},
};

}  // namespace

const CheckClass& CheckClassOf(const base::Error& err) {
  for (const CheckClass& c : kClasses) {
    if (base::Is(err, *c.Kind)) return c;
  }
  return kClasses[4];
}

const CheckClass* CheckClassNamed(const base::Error& err) {
  for (const CheckClass& c : kClasses) {
    if (err.kind() == c.Kind) return &c;
  }
  return nullptr;
}

}  // namespace acme
