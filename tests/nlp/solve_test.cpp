#include <gtest/gtest.h>
#include <korvex/nlp.h>
