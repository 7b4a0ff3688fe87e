#include "client/records.h"

#include "client/text.h"

namespace kelo::api {

UserInfo to_user_info(DesktopConfig config) {
  UserInfo info;
  if (config.agent_name) info.agent_name = std::string(trim_white_space(*config.agent_name));
  if (info.agent_name.empty()) info.agent_name = "Kelo";
  if (config.user_name) info.user_name = std::string(trim_white_space(*config.user_name));
  return info;
}

}  // namespace kelo::api
