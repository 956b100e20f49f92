/*
 * Keeps marked symbols visible outside their shared library under hidden-visibility builds.
 */
#pragma once

#define COMMON_API __attribute__((visibility("default")))
