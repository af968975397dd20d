/* Compiles JavaScript files to QuickJS bytecode, on the build machine.
 *
 *   kivo-js-bytecode OUTPUT NAME INPUT...
 *
 * The inputs are joined (a line break between them) into one global script named NAME, compiled
 * without running it, and written to OUTPUT as raw bytecode (JS_WriteObject's format), ready for
 * JS_ReadObject and JS_EvalFunction. Exits non-zero with a message on any failure; OUTPUT is then
 * left as it was. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quickjs.h"

static char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (!file) return NULL;
  char* data = NULL;
  if (fseek(file, 0, SEEK_END) == 0) {
    long length = ftell(file);
    if (length >= 0 && fseek(file, 0, SEEK_SET) == 0 && (data = malloc((size_t)length + 1))) {
      if (fread(data, 1, (size_t)length, file) == (size_t)length) {
        *size = (size_t)length;
      } else {
        free(data);
        data = NULL;
      }
    }
  }
  fclose(file);
  return data;
}

static int write_file(const char* path, const uint8_t* data, size_t size) {
  /* Written beside the output and renamed over it, so that a failed run leaves no half file
   * that a later build would take as current. */
  size_t length = strlen(path);
  char* partial = malloc(length + 9);
  if (!partial) return 0;
  memcpy(partial, path, length);
  memcpy(partial + length, ".partial", 9);
  FILE* file = fopen(partial, "wb");
  int ok = file && fwrite(data, 1, size, file) == size;
  if (file && fclose(file) != 0) ok = 0;
  if (ok) ok = rename(partial, path) == 0;
  if (!ok) remove(partial);
  free(partial);
  return ok;
}

static void print_exception(JSContext* ctx) {
  JSValue exception = JS_GetException(ctx);
  const char* text = JS_ToCString(ctx, exception);
  fprintf(stderr, "kivo-js-bytecode: %s\n", text ? text : "(unprintable exception)");
  if (text) JS_FreeCString(ctx, text);
  if (JS_IsObject(exception)) {
    JSValue stack = JS_GetPropertyStr(ctx, exception, "stack");
    const char* stack_text = JS_IsUndefined(stack) ? NULL : JS_ToCString(ctx, stack);
    if (stack_text) {
      fprintf(stderr, "%s", stack_text);
      JS_FreeCString(ctx, stack_text);
    }
    JS_FreeValue(ctx, stack);
  }
  JS_FreeValue(ctx, exception);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: kivo-js-bytecode OUTPUT NAME INPUT...\n");
    return 2;
  }
  const char* output = argv[1];
  const char* name = argv[2];

  size_t total = 0;
  char* source = malloc(1);
  if (!source) return 1;
  for (int i = 3; i < argc; i++) {
    size_t size = 0;
    char* data = read_file(argv[i], &size);
    char* grown = data ? realloc(source, total + size + 2) : NULL;
    if (!grown) {
      fprintf(stderr, "kivo-js-bytecode: cannot read %s\n", argv[i]);
      free(data);
      free(source);
      return 1;
    }
    source = grown;
    memcpy(source + total, data, size);
    total += size;
    source[total++] = '\n';
    free(data);
  }
  source[total] = '\0';

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = rt ? JS_NewContext(rt) : NULL;
  if (!ctx) {
    fprintf(stderr, "kivo-js-bytecode: cannot create a QuickJS context\n");
    return 1;
  }
  /* Large sources nest deeply; this runs on the main thread with the system's stack. */
  JS_SetMaxStackSize(rt, 0);

  int status = 1;
  JSValue function = JS_Eval(ctx, source, total, name, JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  free(source);
  if (JS_IsException(function)) {
    print_exception(ctx);
  } else {
    size_t size = 0;
    uint8_t* bytecode = JS_WriteObject(ctx, &size, function, JS_WRITE_OBJ_BYTECODE);
    if (!bytecode) {
      print_exception(ctx);
    } else if (!write_file(output, bytecode, size)) {
      fprintf(stderr, "kivo-js-bytecode: cannot write %s\n", output);
    } else {
      status = 0;
    }
    if (bytecode) js_free(ctx, bytecode);
  }
  JS_FreeValue(ctx, function);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return status;
}
