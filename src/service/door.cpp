// The service's answers to the API that need no lock of the issuance: catalogues, the notification target
// and the names the configured certificate covers.
#include "service/service.h"

namespace service {

base::Result<NotifyTargetInput> DecodeNotifyTarget(std::string_view body) {
  auto reader = base::JsonObjectReader::FirstOf(body);
  if (!reader) return base::Fail(reader.error());
  return notify::TargetFrom(*reader);
}

base::OrderedJson Service::ProvidersJSON() const {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& p : acme::ProviderList()) list.push_back(acme::ToJSON(p));
  return list;
}

base::OrderedJson Service::CAsJSON() const {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& ca : acme::CAList()) list.push_back(acme::ToJSON(ca));
  return list;
}

base::Result<base::OrderedJson> Service::NotifyTarget() {
  auto t = notify_->Get();
  if (!t) return base::Fail(t.error());
  if (!t->has_value()) return base::OrderedJson(nullptr);
  return notify::PublicJSON(**t);
}

base::Result<base::OrderedJson> Service::SetNotifyTarget(NotifyTargetInput in) {
  auto stored = notify_->Set(std::move(in));
  if (!stored) return base::Fail(stored.error());
  return notify::PublicJSON(*stored);
}

base::Status Service::ClearNotifyTarget() { return notify_->Clear(); }

base::Result<base::Json> Service::TestNotifyTarget() {
  auto list = st_->ListCertificates();
  const std::string domain = list && !list->empty() ? list->front().Domain : "-";
  auto answer = notify_->Test(domain);
  if (!answer) return base::Fail(answer.error());
  return base::Json{{"ok", answer->Accepted}, {"status", answer->Status}, {"reply", answer->Snippet}};
}

std::vector<std::string> Service::CertificateNames() {
  uint64_t generation;
  {
    std::lock_guard lock(names_mu_);
    if (names_) return *names_;
    generation = names_generation_;
  }
  auto all = st_->ListCertificates();
  if (!all) return {};
  std::vector<std::string> names;
  for (const auto& c : *all) {
    for (auto& name : expandDomains(c.Domain)) names.push_back(std::move(name));
  }
  std::lock_guard lock(names_mu_);
  // A change that landed while the store was read makes this reading stale: the next call reads again.
  if (generation == names_generation_) names_ = names;
  return names;
}

void Service::forgetCertificateNames() {
  std::lock_guard lock(names_mu_);
  names_.reset();
  ++names_generation_;
}

}  // namespace service
