/*
 * Hands out the text of a build-time macro as a view.
 */
#include "settings/DefaultPassword.h"

std::string_view DefaultPassword()
{
    return VEXA_DEFAULT_PASSWORD;
}
