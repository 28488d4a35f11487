#ifndef WINDOW_H
#define WINDOW_H
#endif
