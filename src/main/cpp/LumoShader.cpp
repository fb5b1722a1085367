/*
 * Joins two textures into one picture: holds the GLSL ES 3.00 sources and builds a program from a
 * vertex and a fragment source. The constructor compiles both, links them and passes each result
 * to checkCompileErrors, which only logs. A failure therefore reaches the owner neither as a
 * return value nor as an exception, and programId_ keeps the program's name even when linking
 * failed. All of it needs a current GL context.
 */
#include "LumoShader.h"

#include "Log.h"

// The vertex attribute setup must match locations 0, 1 and 2. Positions are taken as clip space
// coordinates, with no matrix applied.
const char* const LumoShader::vShader_Combine =
    "#version 300 es\n"
    "layout (location = 0) in vec3 aPos;\n"
    "layout (location = 1) in vec3 aColor;\n"
    "layout (location = 2) in vec2 aTexCoord;\n"
    "out vec3 ourColor;\n"
    "out vec2 TexCoord;\n"
    "void main()\n"
    "{\n"
    "   gl_Position = vec4(aPos, 1.0);\n"
    "   ourColor  = aColor;\n"
    "   TexCoord  = vec2(aTexCoord.x, aTexCoord.y);\n"
    "}";

// step yields 0 or 1, so mix picks one texture and never blends: x = 0.25 shows texture1 at 0.5, x
// = 0.75 shows texture2 at 0.5, and x = 0.5 exactly already belongs to texture2.
const char* const LumoShader::fShader_CombineHori =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 FragColor;\n"
    "in vec3 ourColor;\n"
    "in vec2 TexCoord;\n"
    "uniform sampler2D texture1;\n"
    "uniform sampler2D texture2;\n"
    "void main()\n"
    "{\n"
    "   vec2 texUV1 = vec2(TexCoord.x * 2.0f,TexCoord.y);\n"
    "   vec2 texUV2 = vec2(TexCoord.x * 2.0f - 1.0f,TexCoord.y);\n"
    "   float factor = step(0.5f,TexCoord.x);\n"
    "   FragColor = mix(texture(texture1,texUV1),texture(texture2,texUV2),factor);\n"
    "}\n";

// Texture coordinates grow upwards here, so texture2 takes the low half: y = 0.25 shows texture2
// at 0.5, y = 0.75 shows texture1 at 0.5.
const char* const LumoShader::fShader_CombineVert =
    "#version 300 es\n"
    "precision mediump float;\n"
    "out vec4 FragColor;\n"
    "in vec3 ourColor;\n"
    "in vec2 TexCoord;\n"
    "uniform sampler2D texture1;\n"
    "uniform sampler2D texture2;\n"
    "void main()\n"
    "{\n"
    "   vec2 texUV1 = vec2(TexCoord.x,TexCoord.y * 2.0f);\n"
    "   vec2 texUV2 = vec2(TexCoord.x,TexCoord.y * 2.0f - 1.0f);\n"
    "   float factor = step(0.5f,TexCoord.y);\n"
    "   FragColor = mix(texture(texture2,texUV1),texture(texture1,texUV2),factor);\n"
    "}\n";

GLuint LumoShader::CompileShader(GLenum type, const char* source, const char* kind) {
  const GLuint shader = glCreateShader(type);
  // With null lengths GL reads up to the terminating zero, so the source must have one.
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  checkCompileErrors(shader, kind);
  return shader;
}

LumoShader::LumoShader(const char* vertexSource, const char* fragmentSource) {
  // A failed step is logged and the later ones still run.
  const GLuint vertex = CompileShader(GL_VERTEX_SHADER, vertexSource, "VERTEX");
  const GLuint fragment = CompileShader(GL_FRAGMENT_SHADER, fragmentSource, "FRAGMENT");

  programId_ = glCreateProgram();
  glAttachShader(programId_, vertex);
  glAttachShader(programId_, fragment);
  glLinkProgram(programId_);
  checkCompileErrors(programId_, "PROGRAM");

  // Still attached, the shaders are only marked here; GL frees them along with the program.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
}

void LumoShader::checkCompileErrors(unsigned int object, std::string type) {
  GLint success = 0;
  // Programs and shaders need different queries; the wrong one raises a GL error and leaves
  // success at 0, which logs a failure.
  if (type == "PROGRAM") {
    glGetProgramiv(object, GL_LINK_STATUS, &success);
    if (!success) LOGE("ERROR::PROGRAM_LINKING_ERROR of type: %s", type.c_str());
  } else {
    glGetShaderiv(object, GL_COMPILE_STATUS, &success);
    if (!success) LOGE("ERROR::SHADER_COMPILATION_ERROR of type: %s", type.c_str());
  }
}

void CheckGlError(const char* file, int line) {
  // The error may come from any GL call since the flag was last read, not just the one before the
  // logged line.
  const GLenum error = glGetError();
  const char* name = nullptr;
  switch (error) {
    case GL_NO_ERROR:
      return;
    case GL_INVALID_ENUM:
      name = "GL_INVALID_ENUM";
      break;
    case GL_INVALID_VALUE:
      name = "GL_INVALID_VALUE";
      break;
    case GL_INVALID_OPERATION:
      name = "GL_INVALID_OPERATION";
      break;
    case GL_OUT_OF_MEMORY:
      name = "GL_OUT_OF_MEMORY";
      break;
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      name = "GL_INVALID_FRAMEBUFFER_OPERATION";
      break;
    default:
      LOGE("glError (0x%x) %s:%d\n", error, file, line);
      return;
  }
  LOGE("glError (%s) %s:%d\n", name, file, line);
}
