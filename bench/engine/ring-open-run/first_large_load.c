/* A fresh process's 256 MiB warm load in a tight loop, five times over:
 * each load's time, its calls and its longest call. Built against each
 * library's archive (old: before the callers' thread starts were made to
 * give way, new: after) and run 10 times each, interleaved, with
 * NBIO_ENGINE=workers, for first_large_load.txt (the first load of each
 * process):
 *   cc -O2 -std=c11 -I file/nbio first_large_load.c build/file/nbio/libnbio.a -luring -lpthread
 *   NBIO_ENGINE=workers ./a.out some-256MiB-file */
#define _GNU_SOURCE
#include "nbio.h"
#include <stdio.h>
#include <time.h>
static double now(void){struct timespec t;clock_gettime(CLOCK_MONOTONIC,&t);return t.tv_sec*1e6+t.tv_nsec/1e3;}
int main(int argc,char**argv){
  for(int r=0;r<5;r++){
  nbio_t*h=nbio_open(argv[1],NBIO_MODE_READ|NBIO_ASYNC);
  nbio_begin_read(h);
  double worst=0,t0=now(); long calls=0;
  for(;;){double a=now(); bool d=nbio_iterate(h); double b=now(); calls++; if(b-a>worst)worst=b-a; if(d)break;}
  printf("load %.1f ms, calls %ld, longest %.0f us\n",(now()-t0)/1e3,calls,worst);
  nbio_free(h);}
  return 0;}
