/* The two evaluation routines behind F and jac_F (generated per library). */
#ifndef WBM_EVAL_H
#define WBM_EVAL_H

int F_eval(const double** arg, double** res, long long* iw, double* w, int mem);
int jac_F_eval(const double** arg, double** res, long long* iw, double* w, int mem);

#endif
