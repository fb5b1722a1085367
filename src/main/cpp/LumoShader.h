// The combine program of the presentation imager: compiles a vertex and a
// fragment shader and links them into one program object. The three shader
// sources it is built from are class-wide constants.
//
// Threads: built and used on the thread where the imager's context is current
// (the render loop's worker). Ownership: the program object belongs to the
// owner of the LumoShader, who deletes programId_ (when not 0) before
// destroying the object; the shader objects are deleted once linked.
#pragma once

#include <GLES3/gl3.h>

#include <string>

class LumoShader {
 public:
  LumoShader(const char* vertexSource, const char* fragmentSource);

  // Logs a failed compile ("VERTEX", "FRAGMENT", any other text) or link
  // ("PROGRAM", exactly) of `object`.
  void checkCompileErrors(unsigned int object, std::string type);

  GLuint programId_ = 0;

  // Positions and texture coordinates of the quad, passed through.
  static const char* const vShader_Combine;
  // texture1 squeezed into the left half, texture2 into the right half.
  static const char* const fShader_CombineHori;
  // texture1 squeezed into the upper half, texture2 into the lower half.
  static const char* const fShader_CombineVert;

 private:
  // Creates, compiles and checks one shader object of `type`.
  GLuint CompileShader(GLenum type, const char* source, const char* kind);
};

// Reads the GL error flag once and logs it with the caller's file and line.
void CheckGlError(const char* file, int line);
