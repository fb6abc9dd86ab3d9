#include "zvxcon_p.h"

void ZvxconPrivate::deviceSubscribeTransaction(Device *) { }
