// Umbrella header of the broker.
#pragma once

#include "corba/types.h"
#include "corba/exception.h"
#include "corba/interrupt.h"
#include "corba/string.h"
#include "corba/typecode.h"
#include "corba/stream.h"
#include "corba/object.h"
#include "corba/deferred.h"
#include "corba/any.h"
#include "corba/orb.h"
#include "corba/poa.h"
#if __has_include("corba/static/static.h")
#include "corba/static/static.h"
#endif
