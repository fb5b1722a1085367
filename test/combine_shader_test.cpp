// The combine program and the GL error check, on a real ES 3 context: the
// three sources as carried, their build on this driver, how build failures
// and GL errors are reported.

#include <GLES3/gl32.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GlContext.h"
#include "LogCapture.h"
#include "LumoShader.h"

namespace {

// Each test installs the log capture, makes a GlContext of its own, and then compares what
// LumoShader or CheckGlError logged with the exact text expected. Two pieces of state carry over
// between steps: the captured lines and GL's error flag. Steps that must be judged alone therefore
// clear the log first, and tests that raise errors on purpose read the flag once more before they
// end.
const char* const kBrokenVertex = "#version 300 es\nvoid main() { gl_Position = vec4(1.0) }";

TEST(CombineShaders, SourcesAreCarriedExactlyAndBuildOnThisDriver) {
  EXPECT_EQ(std::strlen(LumoShader::vShader_Combine), 288u);
  EXPECT_EQ(std::strlen(LumoShader::fShader_CombineHori), 401u);
  EXPECT_EQ(std::strlen(LumoShader::fShader_CombineVert), 401u);
  EXPECT_EQ(std::string(LumoShader::vShader_Combine).back(), '}') << "no newline after the last line";
  EXPECT_NE(std::string(LumoShader::vShader_Combine).find("   ourColor  = aColor;\n"), std::string::npos);
  for (const char* fragment : {LumoShader::fShader_CombineHori, LumoShader::fShader_CombineVert}) {
    const std::string text = fragment;
    // Four characters pin the ending: with a second newline the tail would be "\n}\n\n" and the
    // comparison would fail.
    EXPECT_EQ(text.substr(text.size() - 4), ";\n}\n") << "one newline at the end";
  }
  EXPECT_NE(std::string(LumoShader::fShader_CombineVert)
                .find("FragColor = mix(texture(texture2,texUV1),texture(texture1,texUV2),factor);"),
            std::string::npos)
      << "stacked: the first sample comes from texture2";

  logcapture::Install();
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  for (const char* fragment : {LumoShader::fShader_CombineHori, LumoShader::fShader_CombineVert}) {
    LumoShader shader(LumoShader::vShader_Combine, fragment);
    ASSERT_NE(shader.programId_, 0u);
    GLint linked = 0;
    glGetProgramiv(shader.programId_, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    EXPECT_EQ(glGetAttribLocation(shader.programId_, "aPos"), 0);
    EXPECT_EQ(glGetAttribLocation(shader.programId_, "aTexCoord"), 2);
    // GL answers -1 for a uniform the linker dropped, so 0 or more shows that both samplers are
    // really used.
    EXPECT_GE(glGetUniformLocation(shader.programId_, "texture1"), 0);
    EXPECT_GE(glGetUniformLocation(shader.programId_, "texture2"), 0);
    glDeleteProgram(shader.programId_);
  }
  EXPECT_TRUE(logcapture::Lines().empty()) << logcapture::Dump();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST(CombineShaders, BrokenVertexShaderIsReportedOnceAndTheLinkAfterIt) {
  logcapture::Install();
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  // kBrokenVertex lacks the semicolon after vec4(1.0), so it cannot compile. Linking still goes
  // ahead and fails in turn, which gives the second line.
  LumoShader shader(kBrokenVertex, LumoShader::fShader_CombineHori);
  EXPECT_NE(shader.programId_, 0u) << "the program is still created";
  EXPECT_EQ(logcapture::Dump(),
            "6 ERROR::SHADER_COMPILATION_ERROR of type: VERTEX\n"
            "6 ERROR::PROGRAM_LINKING_ERROR of type: PROGRAM\n");
  glDeleteProgram(shader.programId_);
}

TEST(CombineShaders, OnlyTheExactTextProgramReadsTheLinkStatus) {
  logcapture::Install();
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  LumoShader shader(LumoShader::vShader_Combine, LumoShader::fShader_CombineHori);
  logcapture::Clear();
  // Only "PROGRAM" leads to the link status, which is good here and logs nothing. The other two
  // spellings are treated as shader types and log one line each.
  for (const char* type : {"PROGRAM", "program", "PROGRAMS"}) shader.checkCompileErrors(shader.programId_, type);
  // A linked program read as a shader has no compile status to show.
  EXPECT_EQ(logcapture::Dump(),
            "6 ERROR::SHADER_COMPILATION_ERROR of type: program\n"
            "6 ERROR::SHADER_COMPILATION_ERROR of type: PROGRAMS\n");
  // Asking for a shader's status with a program's name raises a GL error; this read takes it off
  // the flag.
  glGetError();
  glDeleteProgram(shader.programId_);
}

TEST(GlErrorCheck, ReportsOneFlagPerCallWithTheCallersPlace) {
  logcapture::Install();
  GlContext gl;
  ASSERT_TRUE(gl.ok()) << gl.error();
  struct Case {
    const char* expected;
    void (*raise)();
  };
  const Case cases[] = {
      {"glError (GL_INVALID_ENUM) caller.cpp:11\n", [] { glEnable(0x1234); }},
      {"glError (GL_INVALID_VALUE) caller.cpp:11\n", [] { glLineWidth(-1.0f); }},
      {"glError (GL_INVALID_OPERATION) caller.cpp:11\n", [] { glUniform1i(0, 1); }},
      {"glError (GL_INVALID_FRAMEBUFFER_OPERATION) caller.cpp:11\n",
       [] {
         GLuint fbo = 0;
         glGenFramebuffers(1, &fbo);
         glBindFramebuffer(GL_FRAMEBUFFER, fbo);
         // A framebuffer with no attachments is incomplete, so the clear raises the error.
         // Framebuffer 0 is bound again afterwards for the cases that follow.
         glClear(GL_COLOR_BUFFER_BIT);
         glBindFramebuffer(GL_FRAMEBUFFER, 0);
         glDeleteFramebuffers(1, &fbo);
       }},
      {"glError (0x503) caller.cpp:11\n",
       [] {
         GLint depth = 0;
         glGetIntegerv(GL_MAX_DEBUG_GROUP_STACK_DEPTH, &depth);
         // The default group already takes one place on the stack. With a depth of 64, 63 pushes
         // fit and the 64th overflows.
         for (GLint i = 0; i < depth; ++i) glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 1, -1, "g");
         // Starts at 1 because the last push failed: depth - 1 pops empty the stack without an
         // underflow, which would be a second error.
         for (GLint i = 1; i < depth; ++i) glPopDebugGroup();
       }},
  };
  for (const Case& c : cases) {
    logcapture::Clear();
    c.raise();
    CheckGlError("caller.cpp", 11);
    // Stops the test here if the count is wrong, since the next checks index the first line.
    ASSERT_EQ(logcapture::Lines().size(), 1u) << c.expected << logcapture::Dump();
    EXPECT_EQ(logcapture::Lines()[0].text, c.expected);
    EXPECT_EQ(logcapture::Lines()[0].priority, 6);
  }

  // No error: nothing. Two errors: one line for the first, no loop over the flags.
  logcapture::Clear();
  CheckGlError("caller.cpp", 12);
  EXPECT_TRUE(logcapture::Lines().empty());
  glEnable(0x1234);
  // GL keeps the first error code until it is read, so this one does not replace GL_INVALID_ENUM.
  glLineWidth(-1.0f);
  CheckGlError("caller.cpp", 13);
  // The message ends in a newline of its own and Dump adds another, hence two.
  EXPECT_EQ(logcapture::Dump(), "6 glError (GL_INVALID_ENUM) caller.cpp:13\n\n");
  glGetError();
}

}  // namespace
