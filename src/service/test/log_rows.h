// The activity log as the service tests read it: oldest first, "action/status detail".
#pragma once

#include <string>
#include <vector>

#include "service/service.h"

namespace service::testing {

inline std::vector<std::string> LogRows(Service& svc) {
  std::vector<std::string> rows;
  auto logs = svc.Logs(200);
  for (auto it = logs->rbegin(); it != logs->rend(); ++it) {
    rows.push_back(it->Action.text() + "/" + it->Status.text() + (it->Detail.empty() ? "" : " " + it->Detail));
  }
  return rows;
}

}  // namespace service::testing
