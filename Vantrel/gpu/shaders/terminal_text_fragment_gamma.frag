#version 330 core
// Grayscale coverage blended as the CPU path's text engine blends unhinted glyphs over an
// opaque background: in gamma space. The output, composited over that background, gives the
// blended colour; over a translucent background it is the plain premultiplied tint.
uniform sampler2D atlas;
uniform float gamma;
in vec2 texCoord;
in vec4 color;      // straight
in vec4 background; // straight
out vec4 fragColor;
void main() {
  float a = texture(atlas, texCoord).r * color.a;
  vec3 blended = pow(mix(pow(background.rgb, vec3(gamma)), pow(color.rgb, vec3(gamma)), a),
                     vec3(1.0 / gamma));
  vec4 gammaOut = vec4(max(blended - background.rgb * (1.0 - a), 0.0), a);
  vec4 plainOut = vec4(color.rgb * a, a);
  fragColor = mix(plainOut, gammaOut, step(1.0, background.a));
}
