// The node and its documents as the server's start-up and publication see
// them: the framework node (velid/node) and its document handles
// (velid/docs).
#pragma once

#include "velid/docs/docs.h"
#include "velid/node/node.h"
