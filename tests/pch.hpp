// What nearly every test unit includes, compiled once for the test binary (its flags differ from the
// service's, so it cannot share the service's precompiled header).
#pragma once
#include "cmake/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
