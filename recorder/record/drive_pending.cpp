// The driving writer's open file, read by record control; owned by the driving writer.
// TODO(build-order): the driving writer defines it; no driving file is ever open here.
int g_rec_fdr_sd = -1;
