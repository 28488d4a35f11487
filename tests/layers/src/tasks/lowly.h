#ifndef LOWLY_H
#define LOWLY_H
#endif
