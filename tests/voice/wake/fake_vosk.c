/* A stand-in for the speech runtime's shared library, for tests: no English model can be had
 * here, so recognition results are scripted by files in the model folder.
 *
 *   words.txt   the vocabulary, one word a line; the model loads only when this file exists
 *   script.txt  one line per accept_waveform_s call: "F <json>" is a final result (returns 1),
 *               "P <json>" a partial one (returns 0); once used up, results are empty
 *   speech.txt  words "heard" in any loud stretch of audio: after 0.2 s of sound followed by
 *               0.5 s of quiet, a final result gives them, the first starting where the sound
 *               began, each 0.3 s long, 0.1 s apart, with confidence 0.95
 *   no-recognizer  when present, vosk_recognizer_new returns NULL
 *   calls.log   written by the library: one line per call other than accept_waveform_s
 *
 * Built with FAKE_VOSK_NO_FIND_WORD it lacks vosk_model_find_word; with FAKE_VOSK_NO_RESET it
 * lacks vosk_recognizer_reset. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_WORDS 256
#define MAX_LINES 256
#define RESULT_BYTES 8192

typedef struct {
  char folder[4096];
  char* words[MAX_WORDS];
  int word_count;
  char* lines[MAX_LINES];
  int line_count;
  char speech[1024];
} Model;

typedef struct {
  Model* model;
  int next_line;
  long samples;        /* since the last reset */
  long sound_start;    /* first loud sample of the current stretch, -1 for none */
  long loud_samples;
  long quiet_samples;  /* consecutive quiet samples after sound */
  char result[RESULT_BYTES];
  char partial[RESULT_BYTES];
} Recognizer;

static void log_call(const Model* m, const char* line) {
  char path[4200];
  snprintf(path, sizeof path, "%s/calls.log", m->folder);
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static char* read_text(const char* folder, const char* name) {
  char path[4200];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = calloc(1, (size_t)size + 1);
  if (size > 0 && fread(text, 1, (size_t)size, f) != (size_t)size) text[0] = '\0';
  fclose(f);
  return text;
}

static int split_lines(char* text, char** out, int most) {
  int n = 0;
  for (char* line = strtok(text, "\n"); line != NULL && n < most; line = strtok(NULL, "\n")) {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\r') line[len - 1] = '\0';
    if (line[0] != '\0') out[n++] = strdup(line);
  }
  return n;
}

void vosk_set_log_level(int level) { (void)level; }

void* vosk_model_new(const char* folder) {
  char* words = read_text(folder, "words.txt");
  if (words == NULL) return NULL;
  Model* m = calloc(1, sizeof(Model));
  snprintf(m->folder, sizeof m->folder, "%s", folder);
  m->word_count = split_lines(words, m->words, MAX_WORDS);
  free(words);
  char* script = read_text(folder, "script.txt");
  if (script != NULL) {
    m->line_count = split_lines(script, m->lines, MAX_LINES);
    free(script);
  }
  char* speech = read_text(folder, "speech.txt");
  if (speech != NULL) {
    snprintf(m->speech, sizeof m->speech, "%s", speech);
    for (char* p = m->speech; *p != '\0'; ++p)
      if (*p == '\n' || *p == '\r') *p = '\0';
    free(speech);
  }
  log_call(m, "model_new");
  return m;
}

void vosk_model_free(void* model) {
  Model* m = model;
  log_call(m, "model_free");
  for (int i = 0; i < m->word_count; ++i) free(m->words[i]);
  for (int i = 0; i < m->line_count; ++i) free(m->lines[i]);
  free(m);
}

#ifndef FAKE_VOSK_NO_FIND_WORD
int vosk_model_find_word(void* model, const char* word) {
  Model* m = model;
  for (int i = 0; i < m->word_count; ++i)
    if (strcmp(m->words[i], word) == 0) return i;
  return -1;
}
#endif

void* vosk_recognizer_new(void* model, float rate) {
  Model* m = model;
  char line[64];
  snprintf(line, sizeof line, "recognizer_new %.1f", (double)rate);
  log_call(m, line);
  char* refused = read_text(m->folder, "no-recognizer");
  if (refused != NULL) {
    free(refused);
    return NULL;
  }
  Recognizer* r = calloc(1, sizeof(Recognizer));
  r->model = m;
  r->sound_start = -1;
  snprintf(r->partial, sizeof r->partial, "{\"partial\":\"\"}");
  return r;
}

void vosk_recognizer_set_words(void* rec, int on) {
  Recognizer* r = rec;
  char line[64];
  snprintf(line, sizeof line, "set_words %d", on);
  log_call(r->model, line);
}

void vosk_recognizer_set_partial_words(void* rec, int on) {
  Recognizer* r = rec;
  char line[64];
  snprintf(line, sizeof line, "set_partial_words %d", on);
  log_call(r->model, line);
}

void vosk_recognizer_free(void* rec) {
  Recognizer* r = rec;
  log_call(r->model, "recognizer_free");
  free(r);
}

/* The scripted words as a final result, timed from where the sound began. */
static void heard_speech(Recognizer* r) {
  char words[1024];
  snprintf(words, sizeof words, "%s", r->model->speech);
  double start = (double)r->sound_start / 16000.0;
  int used = snprintf(r->result, RESULT_BYTES, "{\"result\":[");
  int first = 1;
  for (char* w = strtok(words, " "); w != NULL; w = strtok(NULL, " ")) {
    used += snprintf(r->result + used, RESULT_BYTES - (size_t)used,
                     "%s{\"conf\":0.95,\"end\":%.3f,\"start\":%.3f,\"word\":\"%s\"}",
                     first ? "" : ",", start + 0.3, start, w);
    start += 0.4;
    first = 0;
  }
  snprintf(r->result + used, RESULT_BYTES - (size_t)used, "],\"text\":\"%s\"}", r->model->speech);
}

int vosk_recognizer_accept_waveform_s(void* rec, const short* data, int length) {
  Recognizer* r = rec;
  long at = r->samples;
  r->samples += length;
  if (r->next_line < r->model->line_count) {
    const char* line = r->model->lines[r->next_line++];
    const char* json = strlen(line) > 2 ? line + 2 : "";
    if (line[0] == 'F') {
      snprintf(r->result, sizeof r->result, "%s", json);
      return 1;
    }
    snprintf(r->partial, sizeof r->partial, "%s", json);
    return 0;
  }
  snprintf(r->partial, sizeof r->partial, "{\"partial\":\"\"}");
  if (r->model->speech[0] == '\0') return 0;

  double sum = 0;
  for (int i = 0; i < length; ++i) sum += (double)data[i] * data[i];
  double rms = length > 0 ? sqrt(sum / length) : 0;
  if (rms > 500.0) {
    if (r->sound_start < 0) r->sound_start = at;
    r->loud_samples += length;
    r->quiet_samples = 0;
    return 0;
  }
  if (r->sound_start < 0) return 0;
  r->quiet_samples += length;
  if (r->quiet_samples < 8000) return 0;
  int enough = r->loud_samples >= 3200;
  if (enough) heard_speech(r);
  else snprintf(r->result, sizeof r->result, "{\"text\":\"\"}");
  r->sound_start = -1;
  r->loud_samples = 0;
  r->quiet_samples = 0;
  return 1;
}

const char* vosk_recognizer_result(void* rec) { return ((Recognizer*)rec)->result; }

const char* vosk_recognizer_partial_result(void* rec) { return ((Recognizer*)rec)->partial; }

#ifndef FAKE_VOSK_NO_RESET
void vosk_recognizer_reset(void* rec) {
  Recognizer* r = rec;
  log_call(r->model, "reset");
  r->samples = 0;
  r->sound_start = -1;
  r->loud_samples = 0;
  r->quiet_samples = 0;
}
#endif
