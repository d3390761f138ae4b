#version 330 core
// Grayscale atlas: the tint premultiplied by the coverage.
uniform sampler2D atlas;
in vec2 texCoord;
in vec4 color;
out vec4 fragColor;
void main() {
  fragColor = color * texture(atlas, texCoord).r;
}
