/* The process's first deferred open, timed from outside the library: the
 * nbio_open call, the longest nbio_iterate and the whole 4 KiB load, in
 * microseconds. Built against each library's archive and run 30 times
 * each, interleaved, for first_deferred_open.txt (columns: library,
 * engine, open, longest call, total):
 *   cc -O2 -std=c11 -I file/nbio first_deferred_open.c build/file/nbio/libnbio.a -luring -lpthread
 *   NBIO_ENGINE=ring ./a.out some-4KiB-file */
#define _GNU_SOURCE
#include "nbio.h"
#include <stdio.h>
#include <time.h>
static double now(void){struct timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec*1e6+t.tv_nsec/1e3;}
int main(int argc,char**argv){
  double t0=now();
  nbio_t*h=nbio_open(argv[1],NBIO_MODE_READ|NBIO_ASYNC|NBIO_DEFER_OPEN);
  double t1=now();
  nbio_begin_read(h);
  double worst=0; for(;;){double a=now(); bool d=nbio_iterate(h); double b=now(); if(b-a>worst)worst=b-a; if(d)break;}
  printf("%.1f %.1f %.1f\n",t1-t0,worst,now()-t0);
  nbio_free(h); return 0;}
