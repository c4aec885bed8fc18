#pragma once
// The permission words a member starts with, shared by every place that makes members.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace molvane::config {

// The permission a new member of the provider gets.
std::string default_permission(Provider provider);
// A permission that lets the agent do anything unasked: a copy of the member does not take it over.
bool is_broad_permission(std::string_view permission);

}  // namespace molvane::config
