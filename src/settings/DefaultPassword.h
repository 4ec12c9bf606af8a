#pragma once
// The relay password while the profile stores none (a build setting, VEXA_DEFAULT_PASSWORD).

#include <string_view>

std::string_view DefaultPassword();
