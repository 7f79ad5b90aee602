// The static-invocation layer: everything code generated from IDL builds on.
#pragma once

// Generated headers check this against the version they were generated for, so that
// generated code and these headers never drift apart.
#define ZP_IT_CXX_STATIC_VERSION 1

#include "corba/static/deferred.h"
#include "corba/static/dpbase.h"
#include "corba/static/holders.h"
#include "corba/static/marshal.h"
#include "corba/static/seq.h"
#include "corba/static/streamable.h"
#include "corba/static/union.h"
